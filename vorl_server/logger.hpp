// The process logger: whole lines on standard error, each starting with the
// local date and time, written by a thread of the logger's own so that a log
// that is slow, stalled or broken never holds up the threads that serve.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vorl_server/log_output.hpp"

namespace vorl::log {

// How long the log may take, once the server has stopped, to write what is
// still queued: with the answers' own 10 s, well inside a service manager's
// stop timeout.
inline constexpr std::chrono::seconds finishTime{15};

class Logger {
 public:
  // Room for some forty thousand request lines, so that a log reader that
  // pauses for a moment loses none.
  static constexpr std::size_t defaultCapacity = std::size_t{4} << 20;

  // Starts the thread that writes to fd. At most capacity bytes of lines
  // wait for it; lines beyond that are dropped and counted.
  explicit Logger(int fd, std::size_t capacity = defaultCapacity);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Writes the lines still waiting, then ends the thread, however long the
  // log takes to accept them (which is why processLogger is never destroyed).
  ~Logger();

  // Queues "YYYY/MM/DD HH:MM:SS " and the formatted message, ending it with
  // a line feed unless it already ends with one. Never waits for the log.
  // Lines of one thread are written in the order they were queued, each
  // whole: writes end at a line's end, or a line the log cut short is taken
  // back where the log is a file; failing that, it is followed by a line
  // feed before anything else and counts as dropped. Dropped lines are
  // reported by one line as soon as the log takes lines again, whether or
  // not more lines come.
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    writeLine(format, fmt::make_format_args(args...));
  }

  // The same with a format made by FMT_COMPILE, which is parsed when the
  // program is built rather than each time: for lines logged per request.
  template <typename CompiledFormat, typename... Args>
  requires fmt::detail::is_compiled_string<CompiledFormat>::value void line(
      const CompiledFormat& format, Args&&... args) {
    const LineStart start = beginLine();
    fmt::format_to(fmt::appender(start.buffer), format, std::forward<Args>(args)...);
    endLine(start);
  }

  // Waits until the lines queued before the call are written (or found
  // unwritable), or until bound has passed. True when none is left waiting.
  bool flush(std::chrono::milliseconds bound);

  // For the moment before the process exits: goes on writing what is queued
  // for as long as the log takes it, at most bound; then counts what is
  // left and writes one last line saying how many lines the log could not
  // take. Returns once that is done, or bound has passed; lines logged after
  // it are not written.
  void finish(std::chrono::milliseconds bound);

 private:
  friend class LineBatch;

  // Where this thread's next line is being formatted: its open batch's
  // buffer or one of its own, the prefix already in it from `begin` on.
  struct LineStart {
    fmt::memory_buffer& buffer;
    std::size_t begin;
    std::size_t text;  // where the message begins
    bool batched;
  };
  LineStart beginLine();
  void endLine(const LineStart& start);
  void writeLine(fmt::string_view format, fmt::format_args args);
  // Queues the lines of count messages, as far as they fit.
  void enqueue(std::string_view lines, std::uint64_t count);
  void writeLines();
  // False when the log refused the batch (rather than taking it, or the
  // writer giving up for time).
  bool writeBatch();
  LogOutput::Result writeReport();
  // How many lines of text, of which written bytes went out, were not
  // written whole; notes whether the log now ends inside a line.
  std::uint64_t unwrittenLines(std::string_view text, std::size_t written);

  LogOutput output_;
  const std::size_t capacity_;

  std::mutex mutex_;
  std::condition_variable writerWake_;
  std::condition_variable settledChange_;
  std::string queued_;              // whole lines, appended by every thread
  std::uint64_t queuedCount_ = 0;   // calls to line() that were queued
  std::uint64_t settledCount_ = 0;  // of those, the ones written or given up
  std::uint64_t dropped_ = 0;       // lines that did not fit, not yet reported
  bool writerAsleep_ = false;       // true: a line must wake the writer
  int flushing_ = 0;                // flush calls waiting
  bool stopping_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  LogOutput::Clock::time_point reportBy_;  // when finishing: the last report's deadline

  // The writer thread's own.
  std::string batch_;
  std::uint64_t unreported_ = 0;  // lines dropped and not yet said so
  bool logEndsInsideLine_ = false;
  std::thread writer_;
};

// The logger writing to standard error. It is never destroyed, so its
// thread never keeps the process from ending.
Logger& processLogger();

template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  processLogger().line(format, std::forward<Args>(args)...);
}

template <typename CompiledFormat, typename... Args>
requires fmt::detail::is_compiled_string<CompiledFormat>::value void line(
    const CompiledFormat& format, Args&&... args) {
  processLogger().line(format, std::forward<Args>(args)...);
}

// While a batch lives, the lines its thread logs to its logger are held back
// and queued together when it ends: one lock for a round of work instead of
// one a line, and the writer is woken, if at all, only once that work is
// done. Batches may nest; the outermost one queues.
class LineBatch {
 public:
  explicit LineBatch(Logger& logger = processLogger());
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

 private:
  bool outermost_;
};

// Writes what is logged so far to standard error, or counts and reports
// what the log would not take within bound; for the moment before the
// process exits.
inline void finish(std::chrono::milliseconds bound = finishTime) {
  processLogger().finish(bound);
}

// Text that a peer supplied, formatted with each control character (0x00 to
// 0x1F and 0x7F) written as its %XX escape, so that it can neither end a log
// line nor forge another.
struct ControlsEscaped {
  std::string_view text;
};

inline ControlsEscaped controlsEscaped(std::string_view text) {
  return {text};
}

}  // namespace vorl::log

template <>
struct fmt::formatter<vorl::log::ControlsEscaped> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorl::log::ControlsEscaped& escaped, FormatContext& context) const {
    // The text between control characters goes out in runs, not a byte at
    // a time.
    std::string_view rest = escaped.text;
    for (;;) {
      const auto control = std::find_if(rest.begin(), rest.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
      });
      const auto run = static_cast<std::size_t>(control - rest.begin());
      auto out = fmt::formatter<std::string_view>::format(rest.substr(0, run), context);
      if (run == rest.size()) return out;
      context.advance_to(fmt::format_to(out, "%{:02X}", static_cast<unsigned char>(rest[run])));
      rest.remove_prefix(run + 1);
    }
  }
};
