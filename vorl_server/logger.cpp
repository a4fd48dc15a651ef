#include "vorl_server/logger.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "vorl_server/timing.hpp"

namespace vorl::log {

namespace {

// How long the writer lets lines gather after the first of them, so that
// under load one write carries many lines and no serving thread has to
// wake it.
constexpr auto gatherTime = std::chrono::milliseconds(5);

// How soon the writer tries again to report lines it dropped when the log
// refused its last write, as a full disk does until room is made.
constexpr auto retryTime = std::chrono::seconds(1);

// Of the time finish may take, what is kept for the last report: a second,
// or a tenth of a shorter bound.
LogOutput::Clock::duration reserveForReport(LogOutput::Clock::duration bound) {
  return std::min<LogOutput::Clock::duration>(std::chrono::seconds(1), bound / 10);
}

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

}  // namespace

Logger::Logger(int fd, std::size_t capacity) : output_(fd), capacity_(capacity) {
  // Both buffers hold the most that may wait, so that once they have been
  // used no line allocates.
  queued_.reserve(capacity_);
  batch_.reserve(capacity_);
  writer_ = std::thread([this] { writeLines(); });
}

Logger::~Logger() {
  if (!writer_.joinable()) return;  // finished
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

void Logger::finish(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const auto finishBy = LogOutput::Clock::now() + bound;
  const auto reserve = reserveForReport(bound);
  output_.giveUpAt(finishBy - reserve);
  // Half the time kept for the report, the other half for the writer to end.
  reportBy_ = finishBy - reserve / 2;
  finishing_ = true;
  writerAsleep_ = false;
  writerWake_.notify_one();
  const bool done = settledChange_.wait_until(lock, finishBy, [&] { return finished_; });
  lock.unlock();
  // A writer still inside a write the log never returns from is left to the
  // process's exit.
  if (done) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void Logger::writeLines() {
  // Signals are for the serving threads. Blocked here, a reader that went
  // away (SIGPIPE) or a file at its size limit (SIGXFSZ) make the write
  // fail instead of ending the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  bool refused = false;  // the log refused the last write
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool pending = !queued_.empty() || dropped_ > 0 || unreported_ > 0;
    if ((stopping_ || finishing_) && (!pending || refused || output_.pastGiveUp())) break;
    if (!pending || (refused && queued_.empty())) {
      // Until a line comes; with dropped lines to report to a log that
      // refused them, only until it is time to try again.
      writerAsleep_ = true;
      if (pending) {
        writerWake_.wait_for(lock, retryTime, [&] { return !writerAsleep_; });
      } else {
        writerWake_.wait(lock, [&] { return !writerAsleep_; });
      }
      writerAsleep_ = false;
      refused = false;
      continue;
    }
    if (!queued_.empty()) {
      writerWake_.wait_for(lock, gatherTime, [&] {
        return stopping_ || finishing_ || flushing_ > 0 || queued_.size() >= capacity_ / 2;
      });
    }
    std::swap(queued_, batch_);
    const std::uint64_t batchEnd = queuedCount_;
    unreported_ += std::exchange(dropped_, 0);
    lock.unlock();

    refused = !writeBatch();
    batch_.clear();

    lock.lock();
    settledCount_ = batchEnd;
    if (flushing_ > 0) settledChange_.notify_all();
  }
  if (!finishing_) return;

  // What the log did not take in time is counted, and reported last.
  unreported_ += std::exchange(dropped_, 0) + lineCount(queued_);
  queued_.clear();
  settledCount_ = queuedCount_;
  lock.unlock();
  output_.giveUpAt(reportBy_);
  if (unreported_ > 0) writeReport();
  lock.lock();
  finished_ = true;
  settledChange_.notify_all();
}

std::uint64_t Logger::unwrittenLines(std::string_view text, std::size_t written) {
  if (written > 0) logEndsInsideLine_ = text[written - 1] != '\n';
  if (written == text.size()) return 0;
  // A line cut just before its line feed is whole once the next write adds
  // the line feed, so it is not counted as dropped.
  const bool cutBeforeLineFeed = logEndsInsideLine_ && text[written] == '\n';
  return lineCount(text.substr(written + (cutBeforeLineFeed ? 1 : 0)));
}

LogOutput::Result Logger::writeReport() {
  std::array<char, 128> report;
  const std::string_view prefix = timing::currentSecond().logPrefixText();
  const std::size_t size = fmt::format_to_n(report.data(), report.size(),
                                            "{}Log: dropped {} {} the log could not take\n",
                                            prefix, unreported_, unreported_ == 1 ? "line" : "lines")
                               .size;
  const std::string_view text(report.data(), std::min(size, report.size()));
  const LogOutput::Outcome outcome = output_.write(text);
  unwrittenLines(text, outcome.written);
  if (outcome.result == LogOutput::Result::written) unreported_ = 0;
  return outcome.result;
}

// Writes batch_, after a line feed if the log ends inside a line and a line
// reporting the dropped lines not yet reported. What the log does not take
// is counted as dropped.
bool Logger::writeBatch() {
  using enum LogOutput::Result;
  LogOutput::Result result = written;
  if (logEndsInsideLine_) {
    const LogOutput::Outcome outcome = output_.write("\n");
    logEndsInsideLine_ = outcome.written == 0;
    result = outcome.result;
  }
  if (result == written && unreported_ > 0) result = writeReport();
  if (result != written) {
    unreported_ += lineCount(batch_);
    return result != failed;
  }
  const LogOutput::Outcome outcome = output_.write(batch_);
  unreported_ += unwrittenLines(batch_, outcome.written);
  return outcome.result != failed;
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
