#include "vorl_server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vorl_server/connection.hpp"
#include "vorl_server/logger.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;

// Probes for a peer that has said nothing for a minute, ten seconds apart,
// six times; and as long for answers that a peer never acknowledges. Only a
// peer that has vanished fails them.
constexpr int keepAliveIdleSeconds = 60;
constexpr int keepAliveIntervalSeconds = 10;
constexpr int keepAliveProbes = 6;
constexpr unsigned userTimeoutMilliseconds =
    (keepAliveIdleSeconds + keepAliveIntervalSeconds * keepAliveProbes) * 1000;

// Descriptors kept free of connections for the server's own needs.
constexpr std::size_t descriptorReserve = 16;

// Accepted connections served in a row before the thread's other
// connections get a turn.
constexpr std::size_t acceptBatch = 64;

// How long accepting waits for a descriptor before trying again, when every
// connection is busy and none could be closed.
constexpr std::chrono::seconds busyPause{1};

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still serves
  }
}

std::size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openFileCount() {
  std::error_code ec;
  const std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// Counted from the affinity mask, so a process pinned to one core (taskset)
// runs one thread.
std::size_t usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view digits) {
  Number number{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

void bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                   boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
}

// The listening socket a service manager passed, as its protocol says:
// LISTEN_FDS sockets from descriptor 3 on, for the process LISTEN_PID names.
// The variables are removed, since they do not concern other processes.
// Returns nothing when none was passed, and sets ec when what was passed
// cannot serve.
std::optional<int> passedSocket(boost::system::error_code& ec) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const bool forThisProcess =
      pid != nullptr && count != nullptr && parseNumber<pid_t>(pid) == getpid();
  const std::string_view countText = forThisProcess ? count : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!forThisProcess) return std::nullopt;

  constexpr int fd = 3;
  int listening = 0;
  int type = 0;
  socklen_t length = sizeof listening;
  const bool isListeningStream =
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0 &&
      (length = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) &&
      type == SOCK_STREAM;
  if (parseNumber<int>(countText) != 1 || !isListeningStream) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Set on the listening socket, so that every accepted socket inherits them.
void setListeningOptions(int fd) {
  const int on = 1;
  // A connection is accepted once its request has arrived, so it is served
  // at once instead of waiting in the reactor first.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds,
               sizeof keepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMilliseconds,
               sizeof userTimeoutMilliseconds);
}

// Errors that mean the listening socket itself is broken; any other accept
// error concerns one connection or a passing shortage.
bool isListenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT ||
         error == EOPNOTSUPP;
}

}  // namespace

// What the threads share while serving: the budget of descriptors for
// connections, and what reclaiming them has done. Under pressure it logs one
// line when reclaiming starts and one when it ends, never one a connection.
class Listener::Serving {
 public:
  std::vector<std::unique_ptr<Worker>> workers;

  void setCapacity(std::size_t connections) {
    capacity_ = connections;
    relief_ = connections - std::min(connections, std::max<std::size_t>(connections / 8, 1));
  }

  // Accepting failed for want of descriptors: there is room for no more
  // connections than are open now.
  void noteExhausted() {
    const std::size_t open = open_.load(std::memory_order_relaxed);
    if (open < capacity_) setCapacity(std::max<std::size_t>(open, 1));
  }

  bool full() const { return open_.load(std::memory_order_relaxed) >= capacity_; }
  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed();

  void noteReclaimed(Reclaimed reclaimed) {
    if (reclaimed.total() == 0) return;
    idleClosed_ += reclaimed.idle;
    incompleteClosed_ += reclaimed.incomplete;
    if (!reclaiming_.exchange(true)) {
      log::line(
          "Out of file descriptors with {} connections open: closing idle ones to serve new "
          "clients",
          open_.load());
    }
  }

  // Pressure ends once descriptors are plentiful again.
  void notePressureEased() {
    if (reclaiming_.load(std::memory_order_relaxed) &&
        open_.load(std::memory_order_relaxed) <= relief_ && reclaiming_.exchange(false)) {
      log::line("File descriptors available again: closed {} idle and {} incomplete connections",
                idleClosed_.exchange(0), incompleteClosed_.exchange(0));
    }
  }

  std::atomic<std::size_t> pausedWorkers = 0;

 private:
  std::atomic<std::size_t> capacity_ = SIZE_MAX;
  std::atomic<std::size_t> relief_ = SIZE_MAX;
  std::atomic<std::size_t> open_ = 0;
  std::atomic<bool> reclaiming_ = false;
  std::atomic<std::size_t> idleClosed_ = 0;
  std::atomic<std::size_t> incompleteClosed_ = 0;
};

// One per thread: an io_context, an acceptor of its own on the shared
// listening socket, and the connections it accepts, which stay on it, so no
// two threads ever touch one connection.
struct Listener::Worker {
  net::io_context context{1};
  tcp::acceptor acceptor{context};
  net::steady_timer resume{context};  // ends a pause in accepting
  Serving& serving;
  ConnectionSet connections;
  std::error_code failure;
  bool stopping = false;
  // The question this thread last asked the others, and their answers.
  std::size_t reclaimRequest = 0;
  std::size_t othersAsked = 0;
  bool othersReclaimed = false;

  Worker(tcp::acceptor& listening, tcp protocol, const Handler& handler, Serving& shared)
      : serving(shared), connections(context, handler, [&shared] { shared.closed(); }) {
    boost::system::error_code ec;
    const int fd = ::dup(listening.native_handle());
    if (fd < 0) {
      failure = std::error_code(errno, std::system_category());
    } else {
      acceptor.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        failure = ec;
      }
    }
  }

  // Accepts connections as they come and serves each at once; returns when
  // stopped or when accepting fails for good.
  net::awaitable<void> acceptLoop() {
    std::size_t accepted = 0;
    while (!stopping) {
      if (serving.full()) {
        co_await freeDescriptor();
        continue;
      }
      tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      const int fd =
          ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        peer.resize(length);
        serving.opened();
        connections.serve(fd, peer);
        if (++accepted % acceptBatch == 0) co_await net::post(context, net::use_awaitable);
        continue;
      }
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Waiting only once the backlog is empty: the next connection wakes it.
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 net::as_tuple(net::use_awaitable));
        if (ec && !stopping) {
          failure = ec;
          co_return;
        }
        continue;
      }
      if (isListenerBroken(error)) {
        failure = std::error_code(error, std::system_category());
        co_return;
      }
      // Out of descriptors or memory.
      if (error == EMFILE || error == ENFILE) serving.noteExhausted();
      co_await freeDescriptor();
    }
  }

  // Frees a descriptor for the next connection by closing another: the
  // longest idle of all threads' connections if there is one, else the one
  // whose request head has been arriving the longest. When every connection
  // is busy, waits until one closes.
  net::awaitable<void> freeDescriptor() {
    for (const auto kind :
         {ConnectionSet::Reclaimable::idle, ConnectionSet::Reclaimable::incomplete}) {
      const auto mine = connections.oldest(kind);
      if (co_await askOthersToReclaim(kind,
                                      mine.value_or(ConnectionSet::Clock::time_point::max()))) {
        co_return;
      }
      if (mine) {
        serving.noteReclaimed(connections.reclaim(kind));
        co_return;
      }
    }
    co_await pauseAccepting();
  }

  // Asks the other threads to close their longest waiting connection of that
  // kind if it has waited since before `before`; returns whether one did.
  net::awaitable<bool> askOthersToReclaim(ConnectionSet::Reclaimable kind,
                                          ConnectionSet::Clock::time_point before) {
    othersAsked = serving.workers.size() - 1;
    if (othersAsked == 0) co_return false;
    const std::size_t request = ++reclaimRequest;
    othersReclaimed = false;
    for (const auto& other : serving.workers) {
      if (other.get() == this) continue;
      net::post(other->context, [&other = *other, &asking = *this, kind, before, request] {
        const Reclaimed reclaimed = other.connections.reclaim(kind, before);
        other.serving.noteReclaimed(reclaimed);
        net::post(asking.context, [&asking, request, closed = reclaimed.total() > 0] {
          if (request != asking.reclaimRequest) return;  // an answer to an earlier question
          asking.othersReclaimed |= closed;
          if (--asking.othersAsked == 0 || closed) asking.resume.cancel();
        });
      });
    }
    // Any connection closing anywhere ends a pause: wait for the answers.
    while (othersAsked > 0 && !othersReclaimed && !stopping) co_await pauseAccepting();
    co_return othersReclaimed;
  }

  // Waits until resume is cancelled: a connection has closed somewhere, or
  // the other threads have answered.
  net::awaitable<void> pauseAccepting() {
    resume.expires_after(busyPause);
    ++serving.pausedWorkers;
    co_await resume.async_wait(net::as_tuple(net::use_awaitable));
    --serving.pausedWorkers;
  }

  void stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    resume.cancel();
    connections.stop([] {});
  }
};

void Listener::Serving::closed() {
  open_.fetch_sub(1, std::memory_order_relaxed);
  notePressureEased();
  if (pausedWorkers.load(std::memory_order_relaxed) == 0) return;
  for (const auto& worker : workers) {
    net::post(worker->context, [&paused = *worker] { paused.resume.cancel(); });
  }
}

Listener::Listener(std::string_view address, std::error_code& ec) {
  raiseOpenFileLimit();
  boost::system::error_code listenError;
  if (const auto passed = passedSocket(listenError)) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(*passed, reinterpret_cast<sockaddr*>(&local), &length);
    acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *passed, listenError);
  } else if (!listenError) {
    const auto port =
        address.starts_with(':') ? parseNumber<unsigned short>(address.substr(1)) : std::nullopt;
    if (!port) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    bindAndListen(acceptor_, tcp::endpoint(net::ip::address_v6::any(), *port), listenError);
    if (listenError == net::error::address_family_not_supported) {
      acceptor_.close(listenError);
      bindAndListen(acceptor_, tcp::endpoint(net::ip::address_v4::any(), *port), listenError);
    }
  }
  // Every thread's acceptor shares the socket's open file description.
  if (!listenError) acceptor_.non_blocking(true, listenError);
  if (!listenError) setListeningOptions(acceptor_.native_handle());
  ec = listenError;
}

Listener::~Listener() = default;

std::error_code Listener::serve(const Handler& handler) {
  boost::system::error_code ec;
  const tcp protocol = acceptor_.local_endpoint(ec).protocol();
  if (ec) return ec;

  net::io_context control{1};
  Serving serving;
  try {
    for (std::size_t i = 0; i < usableCores(); ++i) {
      serving.workers.push_back(std::make_unique<Worker>(acceptor_, protocol, handler, serving));
      if (serving.workers.back()->failure) return serving.workers.back()->failure;
    }
  } catch (const std::system_error& e) {
    return e.code();
  }
  std::error_code failure;
  const auto haltAll = [&serving] {
    for (const auto& worker : serving.workers) worker->context.stop();
  };

  // The first signal stops accepting and lets the answers in progress go
  // out; a second one ends the process at once, as it would have before.
  net::signal_set signals(control, SIGINT, SIGTERM);
  net::steady_timer deadline(control);
  signals.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    boost::system::error_code ignored;
    signals.clear(ignored);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    log::line("Stopping on SIG{}: no new connections; sending the answers in progress",
              sigabbrev_np(signal));
    for (const auto& worker : serving.workers) {
      net::post(worker->context, [&stopping = *worker] { stopping.stop(); });
    }
    deadline.expires_after(stopTime);
    deadline.async_wait([&](const boost::system::error_code& cancelled) {
      if (!cancelled) haltAll();
    });
  });

  // What is open now stays open; the rest of the limit is for connections.
  const std::size_t limit = openFileLimit();
  const std::size_t inUse = openFileCount() + descriptorReserve;
  serving.setCapacity(limit > inUse ? limit - inUse : 1);

  std::size_t running = serving.workers.size();
  for (const auto& worker : serving.workers) {
    // The first worker to fail stops them all.
    net::co_spawn(worker->context, worker->acceptLoop(), [&, &w = *worker](std::exception_ptr) {
      if (w.failure)
        net::post(control, [&] {
          if (!failure) failure = w.failure;
          haltAll();
        });
    });
  }
  {
    std::vector<std::jthread> threads;
    for (const auto& worker : serving.workers) {
      threads.emplace_back([&, &w = *worker] {
        w.context.run();
        net::post(control, [&] {
          if (--running == 0) control.stop();
        });
      });
    }
    control.run();
  }
  return failure;
}

}  // namespace vorl::http
