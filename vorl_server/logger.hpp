// The process logger: whole lines on standard error, each starting with the
// local date and time, written by a thread of the logger's own so that a log
// that is slow, stalled or broken never holds up the threads that serve.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vorl::log {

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
  // whole: a write the log cuts short inside a line is followed by a line
  // feed before anything else, and that line counts as dropped. Dropped
  // lines are reported by one line once the log takes lines again.
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    writeLine(format, fmt::make_format_args(args...));
  }

  // Waits until the lines queued before the call are written (or found
  // unwritable), or until bound has passed. True when none is left waiting.
  bool flush(std::chrono::milliseconds bound);

 private:
  void writeLine(fmt::string_view format, fmt::format_args args);
  void enqueue(std::string_view line);
  void writeLines();
  std::uint64_t writeBatch(std::uint64_t unreported);

  const int fd_;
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

  // The writer thread's own.
  std::string batch_;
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

// Waits until the lines logged so far are on standard error, or bound has
// passed; for the moment before the process exits.
inline bool flush(std::chrono::milliseconds bound = std::chrono::seconds(2)) {
  return processLogger().flush(bound);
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
struct fmt::formatter<vorl::log::ControlsEscaped> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }

  template <typename FormatContext>
  auto format(const vorl::log::ControlsEscaped& escaped, FormatContext& context) const {
    auto out = context.out();
    for (const char c : escaped.text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        out = fmt::format_to(out, "%{:02X}", byte);
      } else {
        *out++ = c;
      }
    }
    return out;
  }
};
