// Where the logger's writer thread writes: standard error, whatever it is
// (a pipe, the journal's socket, a terminal, a file), written without ever
// blocking, so that the writer keeps its own time and can give up on a log
// that takes nothing, and in pieces that end at a line's end, so that a write
// it gives up on never leaves half a line behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace vorl::log {

class LogOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to fd, which stays open and keeps its own flags: where fd shares
  // its open file with other processes, a file of the output's own is opened
  // on the same pipe or terminal, so that making it non-blocking changes
  // nothing for them.
  explicit LogOutput(int fd);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  enum class Result {
    written,    // all of it
    abandoned,  // the deadline passed while the log took nothing more
    failed,     // the log refused it: a reader gone, a full disk
  };

  // Writes text, a run of whole lines, as far as the log takes it before the
  // give-up time. written is how much of text went out; unless the result is
  // `written`, text from there on is left for the caller to count, and where
  // written ends inside a line, the output could not take that line back.
  struct Outcome {
    Result result;
    std::size_t written;
  };
  Outcome write(std::string_view text);

  // From any thread: writes under way or to come give up once the log has
  // taken nothing until then. Never, to begin with.
  void giveUpAt(Clock::time_point when);
  bool pastGiveUp() const;

 private:
  // The longest write that the log takes whole or not at all: a pipe's
  // atomic size, or any length for a file, which the output shortens
  // itself when it is cut short.
  std::size_t atomicSize() const;
  // One write of at most atomicSize(), at a line's end where there is one:
  // the bytes written, 0 for "not now", or -1 with errno.
  long writeSome(std::string_view text);
  // False once the give-up time has passed.
  bool waitWritable();
  // A regular file cut short inside a line is truncated back to the end of
  // its last whole line; false where it cannot be.
  bool takeBack(std::size_t bytes);

  enum class Kind { file, socket, stream };
  const int fd_;
  int ownFd_ = -1;  // the stream's own open file, when one could be opened
  Kind kind_;
  std::atomic<Clock::rep> giveUpAt_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace vorl::log
