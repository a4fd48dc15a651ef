// h11 as a reference: one worker process (h11_worker.py under Debian's own
// Python) for the whole run, fed one stream at a time over a socket pair,
// which it answers with a verdict in text form.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/framing/references/reference.hpp"

extern char** environ;

namespace vorl::framing {

namespace {

// Debian's own Python with Debian's own h11: not the first python3 on the
// PATH, and (-I) not steered by PYTHON* variables or a user's site-packages.
constexpr const char* python = "/usr/bin/python3";

// The one value a Content-Length list repeats, if it repeats one.
std::optional<std::string> repeatedValue(std::string_view list) {
  std::optional<std::string_view> value;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view element = trimBlanks(list.substr(start, comma - start));
    if (value && element != *value) return std::nullopt;
    value = element;
    if (comma == std::string_view::npos) return std::string(*value);
    start = comma + 1;
  }
}

void handOnFields(std::vector<Field>& fields) {
  std::vector<Field> handedOn;
  std::optional<std::string> length;
  for (Field& field : fields) {
    if (field.name == "transfer-encoding") {
      std::ranges::transform(field.value, field.value.begin(),
                             [](unsigned char c) { return std::tolower(c); });
    } else if (field.name == "content-length") {
      if (const std::optional<std::string> value = repeatedValue(field.value)) {
        if (length == value) continue;
        length = field.value = *value;
      }
    }
    handedOn.push_back(std::move(field));
  }
  fields = std::move(handedOn);
}

[[noreturn]] void throwSystemError(std::string_view what) {
  throw std::system_error(errno, std::generic_category(), std::string(what));
}

class H11Reference final : public Reference {
 public:
  explicit H11Reference(const std::string& workerPath) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throwSystemError("h11 worker socket pair");
    }
    socket_ = ends[0];
    // The worker's stdin and stdout are its end of the pair; the copies
    // dup2 makes survive exec, the originals do not.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const char* argv[] = {python, "-I", workerPath.c_str(), nullptr};
    const int spawned =
        posix_spawn(&worker_, python, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      close(socket_);
      throw std::system_error(spawned, std::generic_category(), "starting the h11 worker");
    }
  }

  // Closing our end is the worker's end of input, which ends it.
  ~H11Reference() override {
    close(socket_);
    waitpid(worker_, nullptr, 0);
  }

  H11Reference(const H11Reference&) = delete;
  H11Reference& operator=(const H11Reference&) = delete;

  std::string_view name() const override { return "h11"; }

  // h11 lower-cases Transfer-Encoding (coding names are case-insensitive,
  // RFC 9112 §7) and keeps one Content-Length of one value where lists or
  // repeated fields give the same number (as RFC 9110 §8.6 allows).
  void handOn(Verdict& verdict) const override {
    for (ParsedRequest& request : verdict.requests) {
      handOnFields(request.fields);
      handOnFields(request.trailers);
    }
  }

  Verdict parse(std::string_view stream) override {
    std::array<char, 8> length;
    for (std::size_t i = 0; i < length.size(); ++i) {
      length[i] = static_cast<char>(static_cast<std::uint64_t>(stream.size()) >> (8 * i));
    }
    sendAll({length.data(), length.size()});
    sendAll(stream);
    receiveAnswer();
    std::optional<Verdict> verdict = fromText(answer_);
    if (!verdict) throw std::runtime_error(fmt::format("h11 worker answered: {}", answer_));
    return std::move(*verdict);
  }

 private:
  // MSG_NOSIGNAL: a dead worker is an exception here, not a SIGPIPE.
  void sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throwSystemError("writing to the h11 worker");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Reads up to the answer's "end" line, the only line that starts so.
  void receiveAnswer() {
    answer_.clear();
    std::size_t lineStart = 0;
    std::array<char, 65536> buffer;
    while (true) {
      const ssize_t got = recv(socket_, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throwSystemError("reading from the h11 worker");
      }
      if (got == 0) throw std::runtime_error("the h11 worker ended");
      answer_.append(buffer.data(), static_cast<std::size_t>(got));
      for (std::size_t newline; (newline = answer_.find('\n', lineStart)) != std::string::npos;
           lineStart = newline + 1) {
        if (std::string_view(answer_).substr(lineStart).starts_with("end ")) return;
      }
    }
  }

  int socket_ = -1;
  pid_t worker_ = -1;
  std::string answer_;
};

}  // namespace

std::unique_ptr<Reference> makeH11Reference(const std::string& workerPath) {
  return std::make_unique<H11Reference>(workerPath);
}

}  // namespace vorl::framing
