#include "vorl_server/listener.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
bool isListenerBroken(const boost::system::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::fault ||
         ec == net::error::operation_aborted;
}

}  // namespace

struct Listener::State {
  // One io_context per thread: connections are spread over them and stay on
  // theirs, so no two threads ever touch one connection.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  tcp::acceptor acceptor;

  explicit State(std::size_t threads)
      : contexts(makeContexts(threads)), acceptor(*contexts.front()) {}

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(std::make_unique<net::io_context>(1));
    return made;
  }

  void stop() {
    for (const auto& context : contexts) context->stop();
  }

  net::awaitable<void> acceptLoop(const Handler& handler, std::error_code& failure) {
    net::steady_timer pause(acceptor.get_executor());
    auto pauseLength = firstAcceptPause;
    std::size_t next = 0;
    for (;;) {
      net::io_context& context = *contexts[next++ % contexts.size()];
      auto [ec, socket] =
          co_await acceptor.async_accept(context, net::as_tuple(net::use_awaitable));
      if (!ec) {
        // Each response goes out in one write; there is nothing to coalesce.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        net::co_spawn(context, serveConnection(std::move(socket), handler), net::detached);
        pauseLength = firstAcceptPause;
        continue;
      }
      if (isListenerBroken(ec)) {
        failure = ec;
        stop();
        co_return;
      }
      pause.expires_after(pauseLength);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      pauseLength = std::min(pauseLength * 2, longestAcceptPause);
    }
  }
};

Listener::Listener(std::string_view address, std::error_code& ec) {
  raiseOpenFileLimit();
  state_ = std::make_unique<State>(usableCores());
  const auto port = parsePort(address);
  if (!port) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  boost::system::error_code bindError;
  bindAndListen(state_->acceptor, tcp::endpoint(net::ip::address_v6::any(), *port), bindError);
  if (bindError == net::error::address_family_not_supported) {
    state_->acceptor.close(bindError);
    bindAndListen(state_->acceptor, tcp::endpoint(net::ip::address_v4::any(), *port), bindError);
  }
  ec = bindError;
}

Listener::~Listener() = default;

std::error_code Listener::serve(const Handler& handler) {
  std::error_code failure;
  net::co_spawn(*state_->contexts.front(), state_->acceptLoop(handler, failure), net::detached);

  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < state_->contexts.size(); ++i) {
    threads.emplace_back([context = state_->contexts[i].get()] {
      const auto busy = net::make_work_guard(*context);
      context->run();
    });
  }
  state_->contexts.front()->run();
  state_->stop();
  return failure;
}

}  // namespace vorl::http
