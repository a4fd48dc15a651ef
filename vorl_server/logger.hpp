// The process logger: whole lines on standard error, each starting with the
// local date and time.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string_view>

namespace vorl::log {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  // Writes "YYYY/MM/DD HH:MM:SS " and the formatted message, ending it with
  // a line feed unless it already ends with one. The line is formatted
  // completely first and written with one write under the lock, so lines of
  // concurrent callers never mix, even in a pipe.
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    writeLine(format, fmt::make_format_args(args...));
  }

 private:
  void writeLine(fmt::string_view format, fmt::format_args args);

  int fd_;
  std::mutex mutex_;
};

// The logger writing to standard error.
Logger& processLogger();

// Returns once the lines logged so far have been written.
inline void flush() {}

template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  processLogger().line(format, std::forward<Args>(args)...);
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
