#include "vorl_server/logger.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <span>
#include <utility>

#include "vorl_server/timing.hpp"

namespace vorl::log {

namespace {

// How long the writer lets lines gather after the first of them, so that
// under load one write carries many lines and no serving thread has to
// wake it.
constexpr auto gatherTime = std::chrono::milliseconds(5);

std::uint64_t lineCount(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// The lines of this thread's open batch.
struct OpenBatch {
  Logger* logger = nullptr;  // none open
  fmt::memory_buffer lines;
  std::uint64_t count = 0;
};

thread_local OpenBatch openBatch;

// Writes parts in order, as far as fd takes them. Returns how many bytes were
// written; fewer than all only when the log failed.
std::size_t writeAll(int fd, std::span<iovec> parts) {
  std::size_t written = 0;
  while (!parts.empty()) {
    if (parts.front().iov_len == 0) {
      parts = parts.subspan(1);
      continue;
    }
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Standard error left non-blocking by whoever shares it: wait here, on
      // the writer's own thread, as a blocking write would.
      pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&writable, 1, -1) >= 0) continue;
      return written;
    }
    written += static_cast<std::size_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t taken = std::min(left, parts.front().iov_len);
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + taken;
      parts.front().iov_len -= taken;
      left -= taken;
      if (parts.front().iov_len == 0) parts = parts.subspan(1);
    }
  }
  return written;
}

}  // namespace

Logger::Logger(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  // Both buffers hold the most that may wait, so that once they have been
  // used no line allocates.
  queued_.reserve(capacity_);
  batch_.reserve(capacity_);
  writer_ = std::thread([this] { writeLines(); });
}

Logger::~Logger() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    writerAsleep_ = false;
  }
  writerWake_.notify_one();
  writer_.join();
}

Logger::LineStart Logger::beginLine() {
  // Reused by every line of this thread, so logging allocates only while
  // lines keep getting longer.
  thread_local fmt::memory_buffer single;
  OpenBatch& batch = openBatch;
  const bool batched = batch.logger == this;
  fmt::memory_buffer& buffer = batched ? batch.lines : single;
  const std::size_t begin = buffer.size();
  const std::string_view prefix = timing::currentSecond().logPrefixText();
  buffer.append(prefix.data(), prefix.data() + prefix.size());
  return {buffer, begin, buffer.size(), batched};
}

void Logger::endLine(const LineStart& start) {
  fmt::memory_buffer& buffer = start.buffer;
  if (buffer.size() == start.text || buffer[buffer.size() - 1] != '\n') buffer.push_back('\n');
  if (start.batched) {
    ++openBatch.count;
    return;
  }
  enqueue({buffer.data() + start.begin, buffer.size() - start.begin}, 1);
  buffer.clear();
}

void Logger::writeLine(fmt::string_view format, fmt::format_args args) {
  const LineStart start = beginLine();
  fmt::vformat_to(fmt::appender(start.buffer), format, args);
  endLine(start);
}

void Logger::enqueue(std::string_view lines, std::uint64_t count) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t room = capacity_ - queued_.size();
    if (lines.size() > room) {
      // A batch's lines as far as they fit; a single message, whatever
      // line feeds it holds, whole or not at all.
      const std::size_t fitting = count == 1 ? 0 : lines.substr(0, room).rfind('\n') + 1;
      dropped_ += lineCount(lines.substr(fitting));
      if (fitting == 0) return;
      lines = lines.substr(0, fitting);
    }
    const bool belowHalf = queued_.size() < capacity_ / 2;
    queued_.append(lines);
    queuedCount_ += count;
    // The writer needs waking when it sleeps, and when the queue fills
    // faster than it gathers.
    wake = writerAsleep_ || (belowHalf && queued_.size() >= capacity_ / 2);
    writerAsleep_ = false;
  }
  if (wake) writerWake_.notify_one();
}

bool Logger::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queuedCount_;
  if (settledCount_ >= target) return true;
  ++flushing_;
  writerAsleep_ = false;
  writerWake_.notify_one();
  const bool settled =
      settledChange_.wait_for(lock, bound, [&] { return settledCount_ >= target; });
  --flushing_;
  return settled;
}

void Logger::writeLines() {
  // Signals are for the serving threads. Blocked here, a reader that went
  // away (SIGPIPE) or a file at its size limit (SIGXFSZ) make the write
  // fail instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::uint64_t unreported = 0;  // lines dropped and not yet said so
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.empty()) {
      if (stopping_) return;
      writerAsleep_ = true;
      writerWake_.wait(lock, [&] { return !writerAsleep_; });
      continue;
    }
    writerWake_.wait_for(lock, gatherTime, [&] {
      return stopping_ || flushing_ > 0 || queued_.size() >= capacity_ / 2;
    });
    std::swap(queued_, batch_);
    const std::uint64_t batchEnd = queuedCount_;
    unreported += std::exchange(dropped_, 0);
    lock.unlock();

    unreported = writeBatch(unreported);
    batch_.clear();

    lock.lock();
    settledCount_ = batchEnd;
    if (flushing_ > 0) settledChange_.notify_all();
  }
}

// Writes batch_, after a line feed if the log ends inside a line and a line
// reporting the unreported dropped lines. Returns how many dropped lines are
// still unreported.
std::uint64_t Logger::writeBatch(std::uint64_t unreported) {
  std::array<char, 128> report;
  std::size_t reportSize = 0;
  if (unreported > 0) {
    const std::string_view prefix = timing::currentSecond().logPrefixText();
    reportSize = fmt::format_to_n(report.data(), report.size(),
                                  "{}Log: dropped {} {} the log could not take\n", prefix,
                                  unreported, unreported == 1 ? "line" : "lines")
                     .size;
  }
  char lineFeed = '\n';
  const std::size_t lineFeedSize = logEndsInsideLine_ ? 1 : 0;
  std::array<iovec, 3> parts = {{
      {&lineFeed, lineFeedSize},
      {report.data(), reportSize},
      {batch_.data(), batch_.size()},
  }};
  const std::size_t written = writeAll(fd_, parts);

  // Each part ends with a line feed: the log ends inside a line when the
  // write ended anywhere else.
  const std::size_t beforeBatch = lineFeedSize + reportSize;
  if (written < beforeBatch) {
    if (written > 0) logEndsInsideLine_ = written != lineFeedSize;
    return unreported + lineCount(batch_);
  }
  const std::size_t batchWritten = written - beforeBatch;
  logEndsInsideLine_ = batchWritten > 0 && batch_[batchWritten - 1] != '\n';
  // A line cut just before its line feed is whole once the next write adds
  // the line feed, so it is not counted as dropped.
  const bool cutBeforeLineFeed = logEndsInsideLine_ && batch_[batchWritten] == '\n';
  return lineCount(std::string_view(batch_).substr(batchWritten + (cutBeforeLineFeed ? 1 : 0)));
}

LineBatch::LineBatch(Logger& logger) : outermost_(openBatch.logger == nullptr) {
  if (outermost_) openBatch.logger = &logger;
}

LineBatch::~LineBatch() {
  if (!outermost_) return;
  OpenBatch& batch = openBatch;
  if (batch.count > 0) batch.logger->enqueue({batch.lines.data(), batch.lines.size()}, batch.count);
  batch.logger = nullptr;
  batch.lines.clear();
  batch.count = 0;
}

Logger& processLogger() {
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

}  // namespace vorl::log
