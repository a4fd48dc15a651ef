// End-to-end tests of vorl_server whose log fails it: a reader that goes
// away, stalls or never was, a disk that fills, standard streams that are
// closed. Serving goes on, and what reaches the log is whole lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_harness.hpp"

namespace {

using namespace vorl::test;

class FailingLog : public InPrivateNetwork {
 protected:
  std::optional<ServerProcess> server_;
};

// Sends count requests for path on each of clients connections at once and
// returns how many were answered with the greeting.
int answeredRequests(int clients, int count, const std::string& path) {
  std::atomic<int> answered = 0;
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      try {
        Client client;
        for (int i = 0; i < count; ++i) {
          if (client.request("GET", path).body == "Hello, " + path) ++answered;
        }
      } catch (const std::exception&) {
        // A client that gets no answer within patience stops counting.
      }
    });
  }
  threads.clear();
  return answered;
}

// The lines of a log, and how many lines the log's own notices say were
// dropped. Fails on any line that is not one the server writes whole, except
// a line cut short right before a notice.
struct LogContent {
  std::size_t wholeLines = 0;
  std::size_t dropped = 0;
  std::size_t notices = 0;
};

LogContent readLog(const std::string& text) {
  static const std::regex whole(
      timePrefix + R"((Starting Vorlmark server version: .*|Listening on http://localhost:8080|)"
                   R"(Stopping on SIG[A-Z]+: .*|)"
                   R"(\[127\.0\.0\.1:\d+\] (GET /\S* \d{4}-\d\d-\d\d \d\d:\d\d:\d\d|)"
                   R"(Completed in [0-9hm.]+(ns|µs|ms|s))))");
  static const std::regex notice(timePrefix +
                                 R"(Log: dropped (\d+) lines? the log could not take)");
  static const std::regex anyPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  LogContent content;
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends inside a line";
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, notice)) {
      content.dropped += std::stoul(match[1]);
      ++content.notices;
    } else if (std::regex_match(lines[i], whole)) {
      ++content.wholeLines;
    } else {
      const bool cutBeforeNotice = i + 1 < lines.size() && std::regex_match(lines[i + 1], notice);
      EXPECT_TRUE(cutBeforeNotice) << "a line neither whole nor cut short: " << lines[i];
      EXPECT_FALSE(std::regex_search(lines[i].substr(1), anyPrefix))
          << "two lines glued together: " << lines[i];
    }
  }
  return content;
}

// How many lines a growing log accounts for, written or reported as dropped,
// looking only at what was added since it was last asked.
class LineTally {
 public:
  std::size_t operator()(const std::string& text) {
    static constexpr std::string_view notice = "Log: dropped ";
    for (std::size_t end; (end = text.find('\n', scanned_)) != std::string::npos; scanned_ = end + 1) {
      const std::string_view line(text.data() + scanned_, end - scanned_);
      const std::size_t found = line.find(notice);
      lines_ += found == std::string_view::npos
                    ? 1
                    : std::stoul(std::string(line.substr(found + notice.size())));
    }
    return lines_;
  }

 private:
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
};

// Reads fd into text until done(text) holds or patience runs out.
void readUntil(int fd, std::string& text, const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  char chunk[65536];
  while (!done(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Reads fd at about 200 KiB a second, the pace of a journal behind a burst,
// until the writers are gone or a minute has passed.
std::jthread slowReader(int fd, std::string& text) {
  return std::jthread([fd, &text] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char chunk[2048];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      text.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(10ms);
    }
  });
}

// Asks for /api/index count times on each of connections kept alive, in
// pipelined rounds, and returns how many were answered.
int answeredOnKeptConnections(int connections, int count) {
  constexpr int round = 50;
  std::string requests;
  for (int i = 0; i < round; ++i) requests += "GET /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::atomic<int> answered = 0;
  std::vector<std::jthread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      try {
        Client client;
        for (int sent = 0; sent < count; sent += round) {
          client.send(requests);
          for (int i = 0; i < round; ++i) answered += client.read().status == 200 ? 1 : 0;
        }
      } catch (const std::exception&) {
        // A client that gets no answer within patience stops counting.
      }
    });
  }
  threads.clear();
  return answered;
}

bool logsCompletionOf(const std::string& text, const std::string& path) {
  const std::size_t arrival = text.find(" GET " + path + " ");
  return arrival != std::string::npos && text.find("Completed in", arrival) != std::string::npos;
}

// A log that takes nothing, for good: the server goes on serving.
TEST_F(FailingLog, ServesOnWhenTheLogTakesNothing) {
  struct Case {
    const char* name;
    std::function<int()> open;  // the server's standard error
    std::function<void()> afterStart = [] {};
  };
  int pipeEnds[2] = {-1, -1};
  const auto openPipe = [&] {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return pipeEnds[1];
  };
  const Case cases[] = {
      {"reader gone after start", openPipe, [&] { close(pipeEnds[0]); }},
      {"reader gone from the start",
       [&] {
         openPipe();
         close(pipeEnds[0]);
         return pipeEnds[1];
       }},
      {"full device", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int error = c.open();
    start(server_, std::nullopt, {.error = error});
    close(error);
    if (HasFatalFailure()) return;
    c.afterStart();
    EXPECT_EQ(answeredRequests(2, 200, "/after"), 400);
    EXPECT_TRUE(server_->isRunning()) << "exit status " << server_->waitForExit().value_or(-1);
    server_.reset();
  }
}

// The reader stops while thousands of requests with long paths are answered
// (far more log than the server holds), then reads again.
TEST_F(FailingLog, ServesOnWhileTheReaderStallsAndThenLogsWhatItDropped) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  start(server_, std::nullopt, {.error = pipeEnds[1]});
  close(pipeEnds[1]);
  ASSERT_FALSE(HasFatalFailure());

  constexpr int clients = 4;
  constexpr int perClient = 750;
  const std::string longPath = "/" + std::string(4000, 'x');
  EXPECT_EQ(answeredRequests(clients, perClient, longPath), clients * perClient);

  // Every line is written or reported as dropped with no request after the
  // burst; then the server takes lines again.
  constexpr std::size_t burstLines = 2U + 2 * clients * perClient;
  std::string text;
  LineTally accounted;
  readUntil(pipeEnds[0], text, [&](const std::string& read) { return accounted(read) == burstLines; });
  EXPECT_EQ(accounted(text), burstLines);
  EXPECT_EQ(answeredRequests(1, 1, "/resumed"), 1);
  readUntil(pipeEnds[0], text,
            [](const std::string& read) { return logsCompletionOf(read, "/resumed"); });
  close(pipeEnds[0]);
  const LogContent log = readLog(text);
  EXPECT_GT(log.dropped, 0U);
  // The start lines, two for each request and two for /resumed: each
  // written or counted as dropped.
  EXPECT_EQ(log.wholeLines + log.dropped, 2U + 2 * clients * perClient + 2);
}

// A log file that reaches the size limit (as a full disk would stop it),
// then takes lines again.
TEST_F(FailingLog, ServesOnWhenTheLogFileIsFullAndLeavesNoLineGlued) {
  char path[] = "/tmp/vorl-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::filesystem::remove(path);
  ASSERT_EQ(fcntl(file, F_SETFL, O_APPEND), 0);
  start(server_, std::nullopt, {.error = file});
  ASSERT_FALSE(HasFatalFailure());

  constexpr off_t limit = 16384;
  const rlimit small{limit, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  EXPECT_EQ(answeredRequests(1, 300, "/while-full"), 300);
  EXPECT_TRUE(server_->isRunning()) << "exit status " << server_->waitForExit().value_or(-1);
  // The log's writer may lag behind the answers on a busy machine: the file
  // is full only once it has written up to the limit, less the line it cut
  // there and took back.
  constexpr off_t longestLine = 128;
  const auto fullBy = std::chrono::steady_clock::now() + patience;
  while (lseek(file, 0, SEEK_END) <= limit - longestLine &&
         std::chrono::steady_clock::now() < fullBy) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(lseek(file, 0, SEEK_END), limit - longestLine);
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  EXPECT_EQ(answeredRequests(1, 1, "/resumed"), 1);

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!logsCompletionOf(text, "/resumed") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    text.resize(static_cast<std::size_t>(lseek(file, 0, SEEK_END)));
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(pread(file, text.data(), text.size(), 0), 0)));
  }
  close(file);
  const LogContent log = readLog(text);
  // A report short enough to fit below the limit may be written while the
  // file is still full for longer lines; a writer that lags behind then
  // drops more and reports them once the file takes lines again.
  EXPECT_GE(log.notices, 1U);
  EXPECT_EQ(log.wholeLines + log.dropped, 2U + 2 * 300 + 2);
}

// The log read slowly while a burst is answered, then the server stopped: it
// goes on writing what the reader takes, then counts the rest, and every line
// of every answer is written whole or counted.
TEST_F(FailingLog, StopWritesWhatASlowReaderTakesAndCountsTheRest) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  start(server_, std::nullopt, {.error = pipeEnds[1]});
  close(pipeEnds[1]);
  ASSERT_FALSE(HasFatalFailure());
  std::string text;
  std::jthread reader = slowReader(pipeEnds[0], text);

  const int answered = answeredOnKeptConnections(100, 2000);
  EXPECT_EQ(answered, 100 * 2000);
  server_->sendSignal(SIGTERM);
  // The answers in progress get 10 s, the log 15 s more.
  EXPECT_EQ(server_->waitForExit(10s + 15s + patience), 0);
  reader.join();
  close(pipeEnds[0]);
  const LogContent log = readLog(text);
  EXPECT_GT(log.dropped, 0U) << "the reader kept up: the test shows nothing";
  // The start lines, two lines for each answer, the stop line.
  EXPECT_EQ(log.wholeLines + log.dropped, 2U + 2 * static_cast<std::size_t>(answered) + 1);
}

// Descriptors 0, 1 and 2, when closed at start, must not become the
// server's sockets, with log lines written into them.
TEST_F(FailingLog, ServesWithStandardStreamsClosedAtStart) {
  const std::vector<int> cases[] = {{0}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    start(server_, std::nullopt, {.closed = closed});
    if (HasFatalFailure()) return;
    EXPECT_EQ(answeredRequests(2, 100, "/closed"), 200);
    for (const int fd : closed) {
      const auto link = "/proc/" + std::to_string(server_->pid()) + "/fd/" + std::to_string(fd);
      EXPECT_EQ(std::filesystem::read_symlink(link).string(), "/dev/null") << fd;
    }
    EXPECT_TRUE(server_->isRunning());
    server_.reset();
  }
}

}  // namespace
