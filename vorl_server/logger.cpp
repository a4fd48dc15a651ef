#include "vorl_server/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "vorl_server/timing.hpp"

namespace vorl::log {

void Logger::writeLine(fmt::string_view format, fmt::format_args args) {
  // Reused by every line of this thread, so logging allocates only while
  // lines keep getting longer.
  thread_local fmt::memory_buffer buffer;
  buffer.clear();
  const std::string_view prefix = timing::currentSecond().logPrefixText();
  buffer.append(prefix);
  fmt::vformat_to(std::back_inserter(buffer), format, args);
  if (buffer.size() == prefix.size() || buffer[buffer.size() - 1] != '\n') buffer.push_back('\n');

  // Standard error is the only place to report a failed write to, so a
  // failure ends the line silently.
  const std::lock_guard lock(mutex_);
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

Logger& processLogger() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace vorl::log
