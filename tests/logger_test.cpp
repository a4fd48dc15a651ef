#include "vorl_server/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// A logger writing into a pipe, and what came out of it.
class LoggerToPipe : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Closes the writing end and returns all that was written.
  std::string drain() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

  static std::string prefixAt(std::time_t second) {
    std::tm local{};
    localtime_r(&second, &local);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    return prefix;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(LoggerToPipe, PrefixesTheLocalTimeAndEndsEachLineWithOneLineFeed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Listening on http://localhost:8080", "Listening on http://localhost:8080\n"},
      {"[::1]:5 Completed in 1ms\n", "[::1]:5 Completed in 1ms\n"},
      {"", "\n"},
      {"two\n\n", "two\n\n"},
      {"inner\nline", "inner\nline\n"},
  };
  const std::time_t before = std::time(nullptr);
  {
    vorl::log::Logger logger(fds_[1]);
    for (const auto& [message, ignored] : cases) logger.line("{}", message);
  }
  const std::time_t after = std::time(nullptr);
  std::string written = drain();

  for (const auto& [message, line] : cases) {
    const std::string expectedLine(line);
    const auto at = [&](std::time_t second) { return prefixAt(second) + expectedLine; };
    const bool matches = written.starts_with(at(before)) || written.starts_with(at(after));
    ASSERT_TRUE(matches) << "expected " << at(before) << "got " << written;
    written.erase(0, at(before).size());
  }
  EXPECT_EQ(written, "");
}

TEST_F(LoggerToPipe, FormatsItsArguments) {
  {
    vorl::log::Logger logger(fds_[1]);
    logger.line("[{}] {} {}", "127.0.0.1:40000", "GET", vorl::log::controlsEscaped("/a\nb"));
  }
  const std::string written = drain();
  EXPECT_EQ(written.substr(20), "[127.0.0.1:40000] GET /a%0Ab\n");
}

TEST_F(LoggerToPipe, LinesOfConcurrentThreadsStayWhole) {
  // Longer than a pipe writes atomically, so only the lock keeps them whole.
  constexpr int threadCount = 4;
  constexpr int linesPerThread = 200;
  constexpr std::size_t lineLength = 8192;
  std::string read;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;)
      read.append(chunk, static_cast<std::size_t>(n));
  });
  {
    vorl::log::Logger logger(fds_[1]);
    std::vector<std::jthread> writers;
    for (int t = 0; t < threadCount; ++t) {
      writers.emplace_back([&logger, t] {
        const std::string message(lineLength, static_cast<char>('a' + t));
        for (int i = 0; i < linesPerThread; ++i) logger.line("{}", message);
      });
    }
  }
  close(fds_[1]);
  fds_[1] = -1;
  reader.join();

  std::size_t lines = 0;
  for (std::size_t start = 0; start < read.size(); ++lines) {
    const std::size_t end = read.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view message = std::string_view(read).substr(start + 20, end - start - 20);
    ASSERT_EQ(message.size(), lineLength);
    ASSERT_EQ(message.find_first_not_of(message.front()), std::string_view::npos)
        << "mixed line " << lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{threadCount} * linesPerThread);
}

}  // namespace
