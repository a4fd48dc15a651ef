#include "vorl_server/log_output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vorl::log {

namespace {

// How often a wait for the log looks at the give-up time, which another
// thread may bring forward.
constexpr int pollSliceMs = 100;

}  // namespace

LogOutput::LogOutput(int fd) : fd_(fd), kind_(Kind::stream) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    kind_ = Kind::file;
  } else if (S_ISSOCK(status.st_mode)) {
    kind_ = Kind::socket;  // every send says "don't wait" itself
  } else if (S_ISFIFO(status.st_mode) || isatty(fd)) {
    // Fails for a pipe whose reader is gone; such a log is written to as it
    // is, after asking whether it would wait.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ownFd_ = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
}

LogOutput::~LogOutput() {
  if (ownFd_ >= 0) close(ownFd_);
}

void LogOutput::giveUpAt(Clock::time_point when) {
  giveUpAt_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
}

bool LogOutput::pastGiveUp() const {
  return Clock::now().time_since_epoch().count() >= giveUpAt_.load(std::memory_order_relaxed);
}

std::size_t LogOutput::atomicSize() const {
  return kind_ == Kind::file ? std::string_view::npos : PIPE_BUF;
}

long LogOutput::writeSome(std::string_view text) {
  if (text.size() > atomicSize()) {
    // Whole lines up to the atomic size; a longer line alone, for want of a
    // way to write it whole.
    std::size_t end = text.substr(0, atomicSize()).rfind('\n');
    if (end == std::string_view::npos) end = std::min(text.find('\n'), text.size() - 1);
    text = text.substr(0, end + 1);
  }
  switch (kind_) {
    case Kind::file:
      return ::write(fd_, text.data(), text.size());
    case Kind::socket:
      return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::stream:
      if (ownFd_ >= 0) return ::write(ownFd_, text.data(), text.size());
      // A pipe or terminal with room for one atomic write takes it at once.
      pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&writable, 1, 0) == 0) return 0;
      return ::write(fd_, text.data(), text.size());
  }
  return -1;
}

bool LogOutput::waitWritable() {
  for (;;) {
    const auto left = Clock::duration(giveUpAt_.load(std::memory_order_relaxed)) -
                      Clock::now().time_since_epoch();
    if (left <= Clock::duration::zero()) return false;
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd writable{.fd = ownFd_ >= 0 ? ownFd_ : fd_, .events = POLLOUT, .revents = 0};
    // An error or hang-up shows in the next write.
    if (::poll(&writable, 1, static_cast<int>(std::min<decltype(leftMs)>(leftMs, pollSliceMs))) != 0)
      return true;
  }
}

bool LogOutput::takeBack(std::size_t bytes) {
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  struct stat status {};
  // Only while nothing has been written after the cut line by anyone else.
  if (end < 0 || fstat(fd_, &status) != 0 || status.st_size != end) return false;
  const off_t lineEnd = end - static_cast<off_t>(bytes);
  return ftruncate(fd_, lineEnd) == 0 && lseek(fd_, lineEnd, SEEK_SET) == lineEnd;
}

LogOutput::Outcome LogOutput::write(std::string_view text) {
  std::size_t written = 0;
  Result result = Result::written;
  while (written < text.size()) {
    const long n = writeSome(text.substr(written));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result = Result::failed;
      break;
    } else if (!waitWritable()) {
      result = Result::abandoned;
      break;
    }
  }
  if (result != Result::written && kind_ == Kind::file && written > 0 &&
      text[written - 1] != '\n') {
    const std::size_t lineStart = text.rfind('\n', written - 1) + 1;
    if (takeBack(written - lineStart)) written = lineStart;
  }
  return {result, written};
}

}  // namespace vorl::log
