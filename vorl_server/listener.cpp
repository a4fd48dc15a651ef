#include "vorl_server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "vorl_server/connection.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;

constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the old limit still serves
  }
}

// Counted from the affinity mask, so a process pinned to one core (taskset)
// runs one thread.
std::size_t usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

std::optional<unsigned short> parsePort(std::string_view address) {
  if (!address.starts_with(':')) return std::nullopt;
  const std::string_view digits = address.substr(1);
  unsigned short port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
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

// Errors that mean the listening socket itself is broken; any other accept
// error concerns one connection or a passing shortage.
bool isListenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT ||
         error == EOPNOTSUPP;
}

// Accepted connections served in a row before the thread's other
// connections get a turn.
constexpr std::size_t acceptBatch = 64;

}  // namespace

// One per thread: an io_context, an acceptor of its own on the shared
// listening socket, and the connections it accepts, which stay on it, so no
// two threads ever touch one connection.
struct Listener::Worker {
  net::io_context context{1};
  tcp::acceptor acceptor{context};
  ConnectionServer connections;
  std::error_code failure;

  Worker(tcp::acceptor& listening, tcp protocol, const Handler& handler)
      : connections(context, protocol, handler) {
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
  // accepting fails for good.
  net::awaitable<void> acceptLoop() {
    net::steady_timer pause(context);
    auto pauseLength = firstAcceptPause;
    std::size_t accepted = 0;
    for (;;) {
      tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      const int fd =
          ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        peer.resize(length);
        connections.serve(fd, peer);
        pauseLength = firstAcceptPause;
        if (++accepted % acceptBatch == 0) co_await net::post(context, net::use_awaitable);
        continue;
      }
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Waiting only once the backlog is empty: the next connection wakes it.
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 net::as_tuple(net::use_awaitable));
        if (ec) {
          failure = ec;
          co_return;
        }
        continue;
      }
      if (isListenerBroken(error)) {
        failure = std::error_code(error, std::system_category());
        co_return;
      }
      // Out of descriptors or memory: connections already open keep being
      // served while accepting waits.
      pause.expires_after(pauseLength);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      pauseLength = std::min(pauseLength * 2, longestAcceptPause);
    }
  }
};

Listener::Listener(std::string_view address, std::error_code& ec) {
  raiseOpenFileLimit();
  const auto port = parsePort(address);
  if (!port) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  boost::system::error_code bindError;
  bindAndListen(acceptor_, tcp::endpoint(net::ip::address_v6::any(), *port), bindError);
  if (bindError == net::error::address_family_not_supported) {
    acceptor_.close(bindError);
    bindAndListen(acceptor_, tcp::endpoint(net::ip::address_v4::any(), *port), bindError);
  }
  // Every thread's acceptor shares the socket's open file description.
  if (!bindError) acceptor_.non_blocking(true, bindError);
  // A connection is accepted once its request has arrived, so it is served
  // at once instead of waiting in the reactor first.
  if (!bindError) {
    const int seconds = 1;
    ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                 sizeof seconds);
  }
  ec = bindError;
}

Listener::~Listener() = default;

std::error_code Listener::serve(const Handler& handler) {
  boost::system::error_code ec;
  const tcp protocol = acceptor_.local_endpoint(ec).protocol();
  if (ec) return ec;
  for (std::size_t i = 0; i < usableCores(); ++i) {
    workers_.push_back(std::make_unique<Worker>(acceptor_, protocol, handler));
    if (workers_.back()->failure) return workers_.back()->failure;
  }
  // The first worker to stop accepting stops them all.
  const auto stopAll = [this](std::exception_ptr) {
    for (const auto& worker : workers_) worker->context.stop();
  };
  for (const auto& worker : workers_) {
    net::co_spawn(worker->context, worker->acceptLoop(), stopAll);
  }
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
      threads.emplace_back([&context = workers_[i]->context] { context.run(); });
    }
    workers_.front()->context.run();
  }
  for (const auto& worker : workers_) {
    if (worker->failure) return worker->failure;
  }
  return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace vorl::http
