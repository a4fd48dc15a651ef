// The console of the client when its reader falls behind: lines wait for the
// stream without blocking, and past the limit they are counted and reported.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "vorl_client/console.hpp"

namespace {

using vorl::client::pendingLimit;
using vorl::client::Stream;
using vorl::client::writeLine;

// Standard output replaced by a pipe whose reading end the test holds.
class OutputPipe {
 public:
  OutputPipe() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd_ = ends[0];
    ::fcntl(readEnd_, F_SETFL, O_NONBLOCK);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
  }
  ~OutputPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(readEnd_);
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads while the event loop lets the console write, until `done` holds
  // for what was read or nothing more arrives for two seconds.
  std::string readUntil(bool (*done)(const std::string&)) const {
    std::string text;
    char buffer[65536];
    auto quietSince = std::chrono::steady_clock::now();
    while (!done(text) && std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(2)) {
      g_main_context_iteration(nullptr, FALSE);
      const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        quietSince = std::chrono::steady_clock::now();
      } else {
        g_usleep(1000);
      }
    }
    return text;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Line i: its number in eight digits, padded to 99 bytes.
std::string numbered(std::size_t i) {
  char number[21];  // room for any std::size_t
  std::snprintf(number, sizeof number, "%08zu", i);
  return std::string(number) + std::string(91, '.');
}

TEST(Console, LinesPastTheLimitAreCountedAndReportedOnceTheStreamDrains) {
  const OutputPipe pipe;
  // More than the limit and the pipe's own buffer hold together.
  const std::size_t written = pendingLimit / 100 + 5000;
  for (std::size_t i = 0; i < written; ++i) writeLine(Stream::Output, numbered(i));

  const std::vector<std::string> lines = linesOf(pipe.readUntil([](const std::string& text) {
    return text.find("dropped") != std::string::npos && text.back() == '\n';
  }));
  ASSERT_FALSE(lines.empty());
  const std::size_t kept = lines.size() - 1;
  EXPECT_GE(kept, pendingLimit / 100);
  EXPECT_LT(kept, written);
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(lines[i], numbered(i)) << "line " << i;
  }
  EXPECT_EQ(lines.back(), "vorl_client: " + std::to_string(written - kept) +
                              " lines were dropped while this stream was not read");

  // Drained, the stream takes lines at once again.
  writeLine(Stream::Output, "after");
  EXPECT_EQ(pipe.readUntil([](const std::string& text) { return !text.empty(); }), "after\n");
}

}  // namespace
