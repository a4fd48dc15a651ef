#include "vorl_server/http/worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "vorl_server/logger.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;

// Accepted connections served in a row before the thread's other
// connections get a turn.
constexpr std::size_t acceptBatch = 64;

// Errors that mean the listening socket itself is broken; any other accept
// error concerns one connection or a passing shortage.
bool isListenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT ||
         error == EOPNOTSUPP;
}

}  // namespace

void WorkerGroup::connectionClosed() {
  budget.closed();
  if (pausedWorkers.load(std::memory_order_relaxed) == 0) return;
  for (const auto& worker : workers) {
    net::post(worker->context(), [&paused = *worker] { paused.resume(); });
  }
}

Worker::Worker(tcp::acceptor& listening, tcp protocol, const Handler& handler, WorkerGroup& group)
    : group_(group), connections_(context_, handler, [&group] { group.connectionClosed(); }) {
  const int fd = ::dup(listening.native_handle());
  if (fd < 0) {
    failure_ = std::error_code(errno, std::system_category());
    return;
  }
  boost::system::error_code ec;
  acceptor_.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    failure_ = ec;
  }
}

net::awaitable<void> Worker::acceptLoop() {
  while (!stopping_) {
    if (group_.budget.full()) {
      co_await freeDescriptor();
      continue;
    }
    const int error = acceptSome();
    if (error == 0) {
      // A batch served: the thread's other connections get a turn.
      co_await net::post(context_, net::use_awaitable);
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Waiting only once the backlog is empty: the next connection wakes it.
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                net::as_tuple(net::use_awaitable));
      if (ec && !stopping_) {
        failure_ = ec;
        co_return;
      }
      continue;
    }
    if (isListenerBroken(error)) {
      failure_ = std::error_code(error, std::system_category());
      co_return;
    }
    // Out of descriptors or memory.
    if (error == EMFILE || error == ENFILE) group_.budget.noteExhausted();
    co_await freeDescriptor();
  }
}

// Accepts connections and serves each at once, until acceptBatch are served
// or the budget is spent (returning 0) or accepting fails (returning the
// error, EAGAIN once the backlog is empty). The lines the batch logs are
// queued together at its end.
int Worker::acceptSome() {
  const log::LineBatch lines;
  for (std::size_t accepted = 0; accepted < acceptBatch && !group_.budget.full();) {
    tcp::endpoint peer;
    auto length = static_cast<socklen_t>(peer.capacity());
    const int fd =
        ::accept4(acceptor_.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno;
    }
    peer.resize(length);
    group_.budget.opened();
    connections_.serve(fd, peer);
    ++accepted;
  }
  return 0;
}

void Worker::stop() {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  resume();
  connections_.stop([] {});
}

}  // namespace vorl::http
