#include "vorl_server/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "vorl_server/http/peer_name.hpp"
#include "vorl_server/logger.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;
using Clock = ConnectionSet::Clock;

}  // namespace

// How a call on a non-blocking socket ended.
enum class SocketIo : std::uint8_t {
  done,     // it did what it could
  blocked,  // the socket is not ready: the next edge of the epoll set brings it back
  ended,    // the peer has closed, or the connection failed
};

namespace {

using Io = SocketIo;

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// recv and send through syscall(2): glibc's wrappers are cancellation
// points, which in a process with more than one thread cost two atomic
// updates a call, and the server never cancels a thread.
ssize_t receive(int fd, void* buffer, std::size_t size) {
  return ::syscall(SYS_recvfrom, fd, buffer, size, 0, nullptr, nullptr);
}

ssize_t transmit(int fd, const void* bytes, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, bytes, size, flags, nullptr, 0);
}

// Receives what has arrived into buffer; received is how much.
Io receiveSome(int fd, std::span<char> buffer, std::size_t& received) {
  for (;;) {
    const ssize_t n = receive(fd, buffer.data(), buffer.size());
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return Io::done;
    }
    if (n == 0) return Io::ended;
    if (errno != EINTR) return wouldBlock(errno) ? Io::blocked : Io::ended;
  }
}

// Sends as much of bytes as the socket takes, removing what went out. Bytes
// that end the connection are held back for the end-of-stream mark, which
// then goes out in their last segment.
Io sendSome(int fd, std::string_view& bytes, bool endsConnection) {
  const int flags = MSG_NOSIGNAL | (endsConnection ? MSG_MORE : 0);
  while (!bytes.empty()) {
    const ssize_t sent = transmit(fd, bytes.data(), bytes.size(), flags);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno != EINTR) {
      return wouldBlock(errno) ? Io::blocked : Io::ended;
    }
  }
  return Io::done;
}

}  // namespace

// What a connection keeps across a wait; nothing while it is idle.
struct Kept {
  std::string input;              // received, not taken yet
  bool inputHasRequests = false;  // input is to be fed again before reading
  std::string unsent;             // output the socket has not taken yet
};

// One connection, owned by its set, in the set's list for its phase.
//
// Serving: flush what the socket did not take before, read, feed the
// exchange, flush; again, until the socket has nothing more to read or takes
// no more output, and the next edge of the epoll set brings the connection
// back. Once the exchange has ended the connection and its last answer has
// gone out, the connection closes, or lingers if input may be left unread.
//
// Lingering: sending is shut down; input is read and dropped until the peer
// closes or lingerTime has passed.
struct Connection {
  Connection(int socket, const tcp::endpoint& peerAddress) : peer(peerAddress), fd(socket) {}

  Kept& keep() {
    if (!kept) kept = std::make_unique<Kept>();
    return *kept;
  }

  // Frees what the connection kept once nothing is left unfinished.
  void releaseIfIdle() {
    if (kept && kept->input.empty() && kept->unsent.empty()) kept.reset();
  }

  // Between requests, with nothing to send.
  bool idle() const { return !kept && !exchange.inRequest(); }

  // A request head has begun to arrive, and nothing is waiting to be sent.
  bool headArriving() const {
    return exchange.inHead() && (!kept || (!kept->inputHasRequests && kept->unsent.empty()));
  }

  // The phase of a serving connection that waits as it is now.
  Phase waitingPhase() const {
    return idle() ? Phase::idle : headArriving() ? Phase::incomplete : Phase::busy;
  }

  // What every open connection holds, idle or not, packed: the peer's name
  // begins in the exchange's tail padding.
  Connection* previous = nullptr;
  Connection* next = nullptr;
  std::unique_ptr<Kept> kept;
  [[no_unique_address]] Exchange exchange;
  PeerName peer;
  Phase phase : 2 = Phase::busy;
  bool noDelaySet : 1 = false;
  bool watched : 1 = false;    // in the epoll set
  bool inputLeft : 1 = false;  // input may be left unread after the last request
  bool queued : 1 = false;     // its turn ended with work left: in queued_ or resuming_
  Stamp since = 0;             // when it entered its phase
  int fd;
};

// What an idle connection costs, the pool adding nothing: bench/idle
// measures it.
static_assert(sizeof(Connection) <= 64);

Stamp ConnectionSet::stamp(Clock::time_point time) const {
  return static_cast<Stamp>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time - epoch_).count());
}

// The stamp's age is taken modulo its range, so a stamp stands for the
// latest time it can.
Clock::time_point ConnectionSet::timeOf(Stamp stamped) const {
  const Clock::time_point now = Clock::now();
  return now - std::chrono::milliseconds(static_cast<Stamp>(stamp(now) - stamped));
}

ConnectionSet::ConnectionSet(net::io_context& context, const Handler& handler,
                             std::function<void()> onClose)
    : scratch_(handler), onClose_(std::move(onClose)), events_(context), lingerTimer_(context) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  events_.assign(epoll);
  awaitEvents();
}

ConnectionSet::~ConnectionSet() {
  // Those closed while queued first: the others are in the phase lists.
  for (auto* list : {&queued_, &resuming_}) {
    for (Connection* c : *list) {
      if (c->fd < 0) pool_.destroy(c);
    }
  }
  for (const Phase phase : {Phase::busy, Phase::idle, Phase::incomplete, Phase::lingering}) {
    while (Connection* c = phases_.oldest(phase)) {
      phases_.remove(*c);
      ::close(c->fd);
      pool_.destroy(c);
    }
  }
}

void ConnectionSet::serve(int fd, const tcp::endpoint& peer) {
  roundStamp_ = stamp(Clock::now());
  Connection* c = pool_.make(fd, peer);
  phases_.add(*c, Phase::busy, roundStamp_);
  ++size_;
  advance(*c);
}

// Joins the epoll set once the connection first has to wait: one that is
// answered and closed at once never needs to.
void ConnectionSet::wait(Connection& c) {
  if (c.phase != Phase::lingering) phases_.enter(c, c.waitingPhase(), roundStamp_);
  if (c.watched) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLET;
  event.data.ptr = &c;
  if (::epoll_ctl(events_.native_handle(), EPOLL_CTL_ADD, c.fd, &event) != 0) return close(c);
  c.watched = true;
}

void ConnectionSet::awaitEvents() {
  awaitingEvents_ = true;
  events_.async_wait(net::posix::stream_descriptor::wait_read,
                     [this](const boost::system::error_code& ec) {
                       awaitingEvents_ = false;
                       if (!ec) runRound();
                     });
}

// A round at the io_context's next turn, without waiting for an edge: there
// is work left that no edge will announce again.
void ConnectionSet::scheduleRound() {
  if (roundPosted_ || !events_.is_open()) return;
  roundPosted_ = true;
  net::post(events_.get_executor(), [this] {
    roundPosted_ = false;
    if (events_.is_open()) runRound();
  });
}

void ConnectionSet::runRound() {
  // The lines the round's requests log are queued once its answers are out.
  const log::LineBatch lines;
  roundStamp_ = stamp(Clock::now());
  // The connections queued before this round get their turn after the ready
  // ones; those queued during it wait for the next.
  resuming_.swap(queued_);
  std::array<epoll_event, eventBatch> ready;
  const int count = ::epoll_wait(events_.native_handle(), ready.data(), ready.size(), 0);
  // Only the connection an event names can close while its event is
  // handled, so the events after it stay valid. A queued connection's event
  // is its turn below.
  for (int i = 0; i < count; ++i) {
    Connection& c = *static_cast<Connection*>(ready[i].data.ptr);
    if (!c.queued) advance(c);
  }
  for (Connection* c : resuming_) {
    c->queued = false;
    if (c->fd < 0) {
      pool_.destroy(c);
    } else {
      advance(*c);
    }
  }
  resuming_.clear();
  // A full batch may have left ready connections in the set, which no new
  // edge will report.
  if (count == static_cast<int>(ready.size())) scheduleRound();
  if (!roundPosted_ && !awaitingEvents_ && events_.is_open()) awaitEvents();
}

// Ends a connection's turn with work left: input already read, or a socket
// that may hold more, which no edge will announce again.
void ConnectionSet::queue(Connection& c) {
  if (!c.queued) {
    c.queued = true;
    queued_.push_back(&c);
  }
  scheduleRound();
}

void ConnectionSet::advance(Connection& c) {
  if (c.phase == Phase::lingering) return dropInput(c);
  for (std::size_t step = 0;; ++step) {
    if (step == stepsPerTurn) return queue(c);
    if (c.kept && !c.kept->unsent.empty()) {
      std::string_view unsent = c.kept->unsent;
      const Io io = send(c, unsent);
      c.kept->unsent.erase(0, c.kept->unsent.size() - unsent.size());
      if (io == Io::ended) return close(c);
      if (io == Io::blocked) return wait(c);
      c.releaseIfIdle();
    }
    if (c.exchange.verdict() != Verdict::more) return finish(c);

    // Requests put off earlier come first; otherwise read. A read that does
    // not fill the buffer takes all there is: the next arrival is a new edge.
    std::string_view input;
    bool drained = false;
    if (c.kept && c.kept->inputHasRequests) {
      input = c.kept->input;
    } else {
      std::size_t received = 0;
      const Io io = receiveSome(c.fd, input_, received);
      if (io == Io::ended) return close(c);  // unfinished requests go unanswered
      if (io == Io::blocked) return wait(c);
      drained = received < input_.size();
      input = {input_.data(), received};
      if (c.kept && !c.kept->input.empty()) {
        c.kept->input.append(input);
        input = c.kept->input;
      }
    }

    const std::size_t used = c.exchange.feed(scratch_, input, c.peer.text(), output_);
    const std::string_view leftover = input.substr(used);
    const bool ending = c.exchange.verdict() != Verdict::more;
    // Nothing after the last request is answered; it may be left behind
    // here or in the socket.
    if (ending) c.inputLeft = !leftover.empty() || !drained;
    const std::string_view kept = ending ? std::string_view() : leftover;
    if (c.kept && input.data() == c.kept->input.data()) {
      c.kept->input.erase(0, input.size() - kept.size());
    } else if (!kept.empty()) {
      c.keep().input.assign(kept);
    }
    if (c.kept) {
      // Left over while the output was full: whole requests, put off.
      c.kept->inputHasRequests = !c.kept->input.empty() && output_.size() >= outputThreshold;
    }
    if (!output_.empty()) {
      // Answered: were it idle before, its idle time starts again.
      phases_.enter(c, Phase::busy, roundStamp_);
      std::string_view unsent = output_;
      const Io io = send(c, unsent);
      if (io == Io::blocked) c.keep().unsent.assign(unsent);
      output_.clear();
      if (io == Io::ended) return close(c);
      if (io == Io::blocked) return wait(c);
    }
    if (ending) return finish(c);
    c.releaseIfIdle();
    if (drained && !(c.kept && c.kept->inputHasRequests)) return wait(c);
  }
}

SocketIo ConnectionSet::send(Connection& c, std::string_view& bytes) {
  const bool ending = c.exchange.verdict() != Verdict::more;
  const Io io = sendSome(c.fd, bytes, ending);
  if (!ending && !c.noDelaySet) {
    // A connection that stays open sends each answer as soon as it is
    // ready; one that closes has nothing to wait for.
    const int on = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c.noDelaySet = true;
  }
  return io;
}

// The last answer has gone out.
void ConnectionSet::finish(Connection& c) {
  if (c.exchange.verdict() == Verdict::linger || c.inputLeft) return startLingering(c);
  close(c);
}

// Says to the peer, which may still be sending, that the answers are
// complete, and gives it lingerTime to close its end.
void ConnectionSet::startLingering(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.kept.reset();
  phases_.enter(c, Phase::lingering, stamp(Clock::now()));
  if (!lingerTimerSet_) awaitLingerDeadline();
  dropInput(c);
}

void ConnectionSet::dropInput(Connection& c) {
  for (std::size_t step = 0; step < stepsPerTurn; ++step) {
    std::size_t received = 0;
    const Io io = receiveSome(c.fd, input_, received);
    if (io == Io::blocked) return wait(c);
    if (io == Io::ended) return close(c);
  }
  queue(c);
}

// Lingering connections end in the order they began, so one timer serves
// them all: it waits for the oldest.
void ConnectionSet::awaitLingerDeadline() {
  lingerTimerSet_ = true;
  lingerTimer_.expires_at(timeOf(phases_.oldest(Phase::lingering)->since) + lingerTime);
  lingerTimer_.async_wait([this](const boost::system::error_code& ec) {
    lingerTimerSet_ = false;
    if (ec) return;
    const auto begun = Clock::now() - lingerTime;
    while (Connection* oldest = phases_.oldest(Phase::lingering)) {
      if (timeOf(oldest->since) > begun) return awaitLingerDeadline();
      close(*oldest);
    }
  });
}

void ConnectionSet::close(Connection& c) {
  phases_.remove(c);
  ::close(c.fd);
  if (c.queued) {
    c.fd = -1;
  } else {
    pool_.destroy(&c);
  }
  --size_;
  onClose_();
  if (stopping_) endIfEmpty();
}

Connection* ConnectionSet::oldestOf(Reclaimable kind) const {
  return phases_.oldest(kind == Reclaimable::idle ? Phase::idle : Phase::incomplete);
}

std::optional<ConnectionSet::Clock::time_point> ConnectionSet::oldest(Reclaimable kind) const {
  const Connection* c = oldestOf(kind);
  return c ? std::optional(timeOf(c->since)) : std::nullopt;
}

Reclaimed ConnectionSet::reclaim(Reclaimable kind, Clock::time_point before) {
  Connection* c = oldestOf(kind);
  if (c == nullptr || timeOf(c->since) >= before) return {};
  close(*c);
  return kind == Reclaimable::idle ? Reclaimed{.idle = 1} : Reclaimed{.incomplete = 1};
}

void ConnectionSet::stop(std::function<void()> onEmpty) {
  stopping_ = true;
  onEmpty_ = std::move(onEmpty);
  // The one walk over every connection: a set stops once.
  for (const Phase phase : {Phase::busy, Phase::idle, Phase::incomplete}) {
    for (Connection* c = phases_.oldest(phase); c != nullptr;) {
      Connection* next = c->next;
      if (c->queued || (c->kept && !c->kept->unsent.empty())) {
        // Answers on their way, or a turn to come: what is answered is sent
        // whole, and then the connection ends as if its peer had asked to
        // close it. Closing at once with input unread would reset it and
        // could destroy answers the peer has yet to read.
        c->exchange.finish();
        c->inputLeft = true;
      } else {
        close(*c);
      }
      c = next;
    }
  }
  endIfEmpty();
}

void ConnectionSet::endIfEmpty() {
  if (size_ != 0 || !onEmpty_) return;
  events_.close();
  lingerTimer_.cancel();
  std::exchange(onEmpty_, nullptr)();
}

}  // namespace vorl::http
