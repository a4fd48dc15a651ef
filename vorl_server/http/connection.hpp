// The socket driver: the connections of one thread, each read and written on
// its non-blocking socket and answered through its HTTP/1 exchange.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorl_server/http/connection_lists.hpp"
#include "vorl_server/http/exchange.hpp"
#include "vorl_server/http/handler.hpp"
#include "vorl_server/http/net.hpp"
#include "vorl_server/http/slot_pool.hpp"

namespace vorl::http {

// After the last response the peer's further input is read and dropped until
// it closes, but no longer than this: closing with input unread resets the
// connection, which can destroy answers before the peer has read them.
inline constexpr std::chrono::seconds lingerTime{2};

// A connection's turn in a round: at most this many steps, each one read of
// up to headLimit bytes (or the requests put off when the output was full)
// and the answers to them, up to outputThreshold.
inline constexpr std::size_t stepsPerTurn = 1;

// Ready connections taken from the epoll set in one round.
inline constexpr std::size_t eventBatch = 128;

struct Connection;
enum class SocketIo : std::uint8_t;

// Connections closed to free descriptors, by kind.
struct Reclaimed {
  std::size_t idle = 0;        // between requests
  std::size_t incomplete = 0;  // with a request head still arriving
  std::size_t total() const { return idle + incomplete; }
};

// The connections of one thread. They sit in an edge-triggered epoll set of
// their own, registered once for input and output, which the thread's
// io_context waits on as one descriptor: a connection costs no reactor
// registration and no re-arming per request. The connections take turns on
// the thread, so they share its buffers: a connection keeps bytes of its own
// only while a request or a response is left unfinished across a wait.
//
// The turns are shared out in rounds. A round serves the connections the
// epoll set reports ready (at most eventBatch), then those whose last turn
// ended with work left, each once, and returns to the io_context, where the
// acceptor, the timers and the stop get theirs. A turn is at most stepsPerTurn
// reads (or put-off requests) and the answers to them, so however fast a
// client pipelines, the others wait at most one turn of each connection
// ready before them.
class ConnectionSet {
 public:
  // onClose runs after each connection closes.
  ConnectionSet(net::io_context& context, const Handler& handler, std::function<void()> onClose);
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Takes over fd, a non-blocking connected socket, and answers its requests
  // in order until the peer closes, an error occurs or a request asks for a
  // close. Whatever can be answered at once is answered before this returns.
  void serve(int fd, const net::ip::tcp::endpoint& peer);

  // Which connections may be closed to free descriptors: idle ones, or
  // those whose request head is still arriving.
  enum class Reclaimable : std::uint8_t { idle, incomplete };

  using Clock = std::chrono::steady_clock;

  // Since when the connection of that kind waiting the longest has waited.
  std::optional<Clock::time_point> oldest(Reclaimable kind) const;

  // Closes the connection of that kind waiting the longest, if it has waited
  // since before `before`, to free its descriptor.
  Reclaimed reclaim(Reclaimable kind, Clock::time_point before = Clock::time_point::max());

  // Stops serving: idle connections and requests not yet whole are closed at
  // once; the others close once the answers they have made are sent. Calls
  // onEmpty when the last connection has closed.
  void stop(std::function<void()> onEmpty);

 private:
  void awaitEvents();
  void scheduleRound();
  void runRound();
  void advance(Connection& c);
  void queue(Connection& c);
  void wait(Connection& c);
  void finish(Connection& c);
  void startLingering(Connection& c);
  void dropInput(Connection& c);
  void awaitLingerDeadline();
  void close(Connection& c);
  void endIfEmpty();
  SocketIo send(Connection& c, std::string_view& bytes);

  ExchangeScratch scratch_;
  std::function<void()> onClose_;
  std::function<void()> onEmpty_;
  net::posix::stream_descriptor events_;  // the epoll set
  net::steady_timer lingerTimer_;
  bool lingerTimerSet_ = false;
  bool awaitingEvents_ = false;
  bool roundPosted_ = false;
  bool stopping_ = false;
  Connection* oldestOf(Reclaimable kind) const;

  Stamp stamp(Clock::time_point time) const;
  Clock::time_point timeOf(Stamp stamped) const;

  const Clock::time_point epoch_ = Clock::now();
  Stamp roundStamp_ = 0;  // when the work on the current events began
  SlotPool<Connection> pool_;
  // A serving connection is filed under its phase each time it waits, and is
  // busy from each answer on: idle ones by the round that sent their last
  // answer whole or accepted them, incomplete ones by when their request head
  // began to arrive, lingering ones by when that began.
  PhaseLists<Connection> phases_;
  std::size_t size_ = 0;
  // Connections whose turn ended with work left, for the next round, and
  // those of the round under way. One that closes while queued stays in its
  // slot, its descriptor -1, until the round that would serve it frees it.
  std::vector<Connection*> queued_;
  std::vector<Connection*> resuming_;

  // Used by one connection at a time, and never across a wait.
  std::array<char, headLimit> input_;
  std::string output_;
};

}  // namespace vorl::http
