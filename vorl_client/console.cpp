#include "vorl_client/console.hpp"

#include <glibmm/main.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <string>

namespace vorl::client {
namespace {

// The lines one stream has not yet taken, whole and in order from `front`,
// and how many were dropped because there were too many of them.
struct Pending {
  std::string lines;
  std::size_t front = 0;
  std::size_t dropped = 0;
  bool watched = false;

  std::size_t size() const { return lines.size() - front; }
  std::string_view waiting() const { return std::string_view(lines).substr(front); }

  void taken(std::size_t count) {
    front += count;
    // Moved up only now and then, so that taking is not quadratic.
    if (front == lines.size() || front > lines.size() / 2) {
      lines.erase(0, front);
      front = 0;
    }
  }
};

// The descriptors are the process's own, so what waits for them is too.
Pending& pendingOf(Stream stream) {
  static Pending output, error;
  return stream == Stream::Output ? output : error;
}

enum class Readiness { Writable, Busy, Gone };

// The descriptor stays as the caller gave it: making it non-blocking would
// change it for every process sharing it, a shell's terminal among them. A
// stream that polls writable takes a write of up to PIPE_BUF bytes without
// blocking (a pipe with a free page, a terminal below its high mark, a file).
Readiness readinessOf(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  while (::poll(&ready, 1, 0) < 0) {
    if (errno != EINTR) return Readiness::Gone;
  }
  // A pipe without a reader is writable and in error: the write says EPIPE.
  if ((ready.revents & POLLOUT) != 0) return Readiness::Writable;
  return (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? Readiness::Gone : Readiness::Busy;
}

// The longest run of whole lines from the front that fits in one write that
// a pipe takes at once, or the first line if it is longer by itself.
std::size_t chunkLength(std::string_view lines) {
  const std::size_t cut = lines.rfind('\n', PIPE_BUF - 1);
  return cut != std::string_view::npos ? cut + 1 : lines.find('\n') + 1;
}

enum class Flushed { All, Blocked, Failed };

// Writes from the front of `pending` while the stream takes it.
Flushed flush(Stream stream, Pending& pending) {
  const int fd = static_cast<int>(stream);
  while (pending.size() > 0) {
    switch (readinessOf(fd)) {
      case Readiness::Writable:
        break;
      case Readiness::Busy:
        return Flushed::Blocked;
      case Readiness::Gone:
        return Flushed::Failed;
    }
    const std::string_view chunk = pending.waiting();
    const ssize_t written = ::write(fd, chunk.data(), chunkLength(chunk));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Flushed::Failed;
    }
    pending.taken(static_cast<std::size_t>(written));
    if (pending.size() == 0 && pending.dropped > 0) {
      pending.lines = "vorl_client: " + std::to_string(pending.dropped) +
                      " lines were dropped while this stream was not read\n";
      pending.dropped = 0;
    }
  }
  return Flushed::All;
}

void flushOrWatch(Stream stream, Pending& pending) {
  switch (flush(stream, pending)) {
    case Flushed::All:
      return;
    case Flushed::Failed:
      // The console is gone (a closed pipe): the lines have nowhere to go.
      pending.lines.clear();
      pending.front = 0;
      pending.dropped = 0;
      return;
    case Flushed::Blocked:
      if (pending.watched) return;
      pending.watched = true;
      Glib::signal_io().connect(
          [stream](Glib::IOCondition) {
            Pending& watchedPending = pendingOf(stream);
            flushOrWatch(stream, watchedPending);
            watchedPending.watched = watchedPending.size() > 0;
            return watchedPending.watched;
          },
          static_cast<int>(stream), Glib::IOCondition::IO_OUT | Glib::IOCondition::IO_ERR);
      return;
  }
}

}  // namespace

void writeLine(Stream stream, std::string_view text) {
  Pending& pending = pendingOf(stream);
  if (pending.size() + text.size() + 1 > pendingLimit) {
    ++pending.dropped;
    return;
  }
  pending.lines.append(text).push_back('\n');
  // Lines already waiting go first; the watch writes them when it can.
  if (!pending.watched) flushOrWatch(stream, pending);
}

}  // namespace vorl::client
