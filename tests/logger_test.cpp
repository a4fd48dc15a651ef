#include "vorl_server/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vorl_server/timing.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto patience = 10s;

// A logger writing into a pipe, and what came out of it.
class LoggerToPipe : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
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

  // Logs into a 4 KiB pipe nobody reads, through a logger that holds
  // 16 KiB: a line longer than the pipe holds first, so that the writer
  // waits inside it, then what `unread` logs. Then reads the pipe, flushes,
  // logs "after" and returns all that was written.
  std::string logWhileUnread(const std::function<void(vorl::log::Logger&)>& unread) {
    EXPECT_EQ(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
    std::string read;
    std::thread reader;
    {
      vorl::log::Logger logger(fds_[1], 16 * 1024);
      logger.line("{}", std::string(8192, 'x'));
      unread(logger);
      reader = std::thread([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;)
          read.append(chunk, static_cast<std::size_t>(n));
      });
      EXPECT_TRUE(logger.flush(patience));
      logger.line("after");
    }
    close(fds_[1]);
    fds_[1] = -1;
    reader.join();
    return read;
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

// Splits text into lines without their time prefix, and sums up what the
// logger's notices say it dropped. Fails on a line without the prefix.
struct Lines {
  std::vector<std::string> messages;  // other than the notices
  std::uint64_t dropped = 0;
};

Lines splitLines(const std::string& text) {
  static const std::regex prefixed(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  static const std::regex notice(R"(Log: dropped (\d+) lines? the log could not take)");
  Lines lines;
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    if (!std::regex_match(line, match, prefixed)) {
      ADD_FAILURE() << "a line without its time: " << line;
      continue;
    }
    const std::string message = match[1];
    if (std::regex_match(message, match, notice)) {
      lines.dropped += std::stoull(match[1]);
    } else {
      lines.messages.push_back(message);
    }
  }
  return lines;
}

// Lines longer than a pipe takes in one piece, from several threads at once,
// more than the logger holds while the reader lags: each line whole, those of
// one thread in order, and every line written or counted as dropped.
TEST_F(LoggerToPipe, LinesOfConcurrentThreadsStayWholeAndInOrder) {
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
    vorl::log::Logger logger(fds_[1], 256 * 1024);
    std::vector<std::jthread> writers;
    for (int t = 0; t < threadCount; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < linesPerThread; ++i) {
          logger.line("{} {:03} {}", t, i, std::string(lineLength, static_cast<char>('a' + t)));
        }
      });
    }
  }
  close(fds_[1]);
  fds_[1] = -1;
  reader.join();

  const Lines lines = splitLines(read);
  std::vector<int> next(threadCount, 0);
  for (const std::string& message : lines.messages) {
    const int t = message[0] - '0';
    ASSERT_TRUE(t >= 0 && t < threadCount) << message.substr(0, 16);
    const int i = std::stoi(message.substr(2, 3));
    EXPECT_GE(i, next[t]) << "out of order: " << message.substr(0, 16);
    next[t] = i + 1;
    const std::string expected(lineLength, static_cast<char>('a' + t));
    ASSERT_EQ(message.substr(6), expected) << "mixed line " << message.substr(0, 16);
  }
  EXPECT_EQ(lines.messages.size() + lines.dropped, std::size_t{threadCount} * linesPerThread);
}

// While nobody reads the pipe, the lines beyond what the logger holds are
// dropped, and flushing gives up after its bound; once the reader is back,
// one line says how many were dropped.
TEST_F(LoggerToPipe, DropsWhatDoesNotFitAndSaysHowManyOnceTheLogTakesLinesAgain) {
  constexpr int count = 1000;
  const Lines lines = splitLines(logWhileUnread([](vorl::log::Logger& logger) {
    for (int i = 0; i < count; ++i) logger.line("line {:04} of a log nobody reads for now", i);
    EXPECT_FALSE(logger.flush(50ms));
  }));
  EXPECT_GT(lines.dropped, 0U);
  EXPECT_EQ(lines.messages.size() + lines.dropped, count + 2U);
  EXPECT_EQ(lines.messages.back(), "after");
}

TEST_F(LoggerToPipe, HoldsABatchsLinesUntilItEnds) {
  {
    vorl::log::Logger logger(fds_[1]);
    {
      const vorl::log::LineBatch batch(logger);
      logger.line("first");
      logger.line("second");
      ASSERT_TRUE(logger.flush(patience));
      ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
      char byte;
      EXPECT_EQ(::read(fds_[0], &byte, 1), -1) << "a batched line went out before its batch ended";
      ASSERT_EQ(fcntl(fds_[0], F_SETFL, 0), 0);
    }
    ASSERT_TRUE(logger.flush(patience));
  }
  EXPECT_EQ(splitLines(drain()).messages, (std::vector<std::string>{"first", "second"}));
}

// The lines of a batch that do not fit when it ends are dropped whole, the
// first ones kept, and counted.
TEST_F(LoggerToPipe, DropsTheBatchedLinesThatDoNotFit) {
  constexpr int count = 1000;
  const Lines lines = splitLines(logWhileUnread([](vorl::log::Logger& logger) {
    const vorl::log::LineBatch batch(logger);
    for (int i = 0; i < count; ++i) logger.line("batched line {:04}", i);
  }));
  ASSERT_GT(lines.dropped, 0U);
  ASSERT_GT(lines.messages.size(), 2U);
  ASSERT_EQ(lines.messages.size() + lines.dropped, count + 2U);
  for (std::size_t i = 1; i + 1 < lines.messages.size(); ++i) {
    EXPECT_EQ(lines.messages[i], fmt::format("batched line {:04}", i - 1));
  }
}

// Reads the pipe a page at a time, at about rate bytes a second, until its
// writers are gone: a pipe has room for a write only once a page is free.
std::thread slowReader(int fd, std::size_t rate, std::string& read) {
  return std::thread([fd, rate, &read] {
    char page[4096];
    const auto period = std::chrono::microseconds(sizeof page * 1'000'000 / rate);
    for (ssize_t n; (n = ::read(fd, page, sizeof page)) > 0;) {
      read.append(page, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(period);
    }
  });
}

// After a burst the log could not take, with nothing logged after it, the
// report still comes once the reader catches up, while the logger goes on.
TEST_F(LoggerToPipe, ReportsWhatABurstDroppedWithoutAnotherLine) {
  constexpr std::uint64_t count = 1000;
  // The lines the text accounts for, written or reported as dropped.
  const auto accounted = [](const std::string& text) {
    static const std::regex notice(R"(Log: dropped (\d+) lines?)");
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    for (std::sregex_iterator i(text.begin(), text.end(), notice), end; i != end; ++i)
      lines += std::stoull((*i)[1]) - 1;
    return lines;
  };
  vorl::log::Logger logger(fds_[1], 16 * 1024);
  ASSERT_EQ(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
  for (std::uint64_t i = 0; i < count; ++i) logger.line("line {:04} of a burst", i);
  std::string read;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (accounted(read) < count && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{.fd = fds_[0], .events = POLLIN, .revents = 0};
    char chunk[4096];
    if (poll(&readable, 1, 100) == 1) {
      read.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fds_[0], chunk, sizeof chunk))));
    }
  }
  const Lines lines = splitLines(read);
  EXPECT_GT(lines.dropped, 0U);
  EXPECT_EQ(lines.messages.size() + lines.dropped, count);
}

// Finishing writes what a slow reader takes in time, then counts the rest in
// one last line; every line out is whole.
TEST_F(LoggerToPipe, FinishWritesWhatTheReaderTakesInTimeAndCountsTheRest) {
  constexpr int count = 20000;
  std::string read;
  std::thread reader = slowReader(fds_[0], 100 * 1024, read);
  {
    vorl::log::Logger logger(fds_[1], 256 * 1024);
    for (int i = 0; i < count; ++i) logger.line("line {:05} {}", i, std::string(40, 'x'));
    logger.finish(2s);
  }
  close(fds_[1]);
  fds_[1] = -1;
  reader.join();
  const Lines lines = splitLines(read);
  EXPECT_GT(lines.messages.size(), 0U);
  EXPECT_GT(lines.dropped, 0U);
  EXPECT_EQ(lines.messages.size() + lines.dropped, std::size_t{count});
  for (std::size_t i = 0; i < lines.messages.size(); ++i) {
    EXPECT_EQ(lines.messages[i], fmt::format("line {:05} {}", i, std::string(40, 'x')));
  }
}

TEST_F(LoggerToPipe, NeitherEndsNorWaitsWhenTheReaderIsGone) {
  close(fds_[0]);
  fds_[0] = -1;
  vorl::log::Logger logger(fds_[1]);
  for (int i = 0; i < 1000; ++i) logger.line("line {} to nobody", i);
  EXPECT_TRUE(logger.flush(patience));
}

// A log file that stops taking bytes (at its size limit, as on a full disk)
// and then takes them again: whole lines up to the cut, a line cut short
// taken back, a line saying how many lines were dropped, then the rest.
TEST(LoggerToFile, TakesBackALineCutShortAndCountsItAsDropped) {
  // 30 lines of 60 bytes: the time, "line NN " and padding, a line feed.
  constexpr std::size_t count = 30;
  constexpr std::size_t lineSize = 60;
  const auto message = [](std::size_t i) {
    return fmt::format("line {:02} {}", i, std::string(31, 'x'));
  };
  struct Case {
    const char* name;
    rlim_t limit;
  };
  const Case cases[] = {
      {"no limit", RLIM_INFINITY},
      {"cut inside a message", 16 * lineSize + 40},
      {"cut between two lines", 16 * lineSize},
      {"cut inside the time", 16 * lineSize + 5},
      {"cut just before a line feed", 17 * lineSize - 1},
      {"nothing taken", 0},
  };
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/vorl-logger-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    std::filesystem::remove(path);
    const std::string prefix(vorl::timing::currentSecond().logPrefixText());
    {
      vorl::log::Logger logger(file);
      const rlimit limit{c.limit, original.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      for (std::size_t i = 0; i < count; ++i) logger.line("{}", message(i));
      EXPECT_TRUE(logger.flush(patience));
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
      // The report comes without another line once the file takes lines.
      // Whole lines make the file a multiple of lineSize; the report does not.
      const auto reported = [&] { return lseek(file, 0, SEEK_END) % lineSize != 0; };
      if (c.limit < count * lineSize) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!reported() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(reported()) << "no report before the next line";
      }
      logger.line("after");
    }
    std::string written(static_cast<std::size_t>(lseek(file, 0, SEEK_END)), '\0');
    ASSERT_EQ(pread(file, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
    close(file);

    std::string expected;
    const std::size_t whole = std::min<std::size_t>(c.limit / lineSize, count);
    for (std::size_t i = 0; i < whole; ++i) expected += prefix + message(i) + "\n";
    if (whole < count) {
      expected += prefix + fmt::format("Log: dropped {} lines the log could not take\n", count - whole);
    }
    expected += prefix + "after\n";
    // The time may have moved on to the next second meanwhile.
    static const std::regex time(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    EXPECT_EQ(std::regex_replace(written, time, "T "), std::regex_replace(expected, time, "T "));
  }
}

}  // namespace
