// A serving thread: an io_context of its own, an acceptor of its own on the
// shared listening socket, and the connections it accepts, which stay on
// it, so no two threads ever touch one connection. The threads meet only in
// their group: the descriptor budget they share, and the messages of the
// reclaim protocol (reclaim.cpp) that they post to each other's io_context
// when descriptors run out.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

#include "vorl_server/http/connection.hpp"
#include "vorl_server/http/descriptor_budget.hpp"
#include "vorl_server/http/handler.hpp"
#include "vorl_server/http/net.hpp"

namespace vorl::http {

class Worker;

// What the serving threads share.
struct WorkerGroup {
  std::vector<std::unique_ptr<Worker>> workers;
  DescriptorBudget budget;
  std::atomic<std::size_t> pausedWorkers = 0;

  // A connection has closed on some thread: its descriptor is free, and the
  // threads pausing for one may go on.
  void connectionClosed();
};

class Worker {
 public:
  // Sets failure() when the listening socket cannot be shared.
  Worker(net::ip::tcp::acceptor& listening, net::ip::tcp protocol, const Handler& handler,
         WorkerGroup& group);

  net::io_context& context() { return context_; }
  const std::error_code& failure() const { return failure_; }

  // Accepts connections as they come and serves each at once; returns when
  // stopped or when accepting fails for good (failure() says why).
  net::awaitable<void> acceptLoop();

  // Stops accepting; the connections end as ConnectionSet::stop says.
  void stop();

  // Ends a pause in accepting: a descriptor may have been freed.
  void resume() { resume_.cancel(); }

 private:
  int acceptSome();

  // The reclaim protocol.
  net::awaitable<void> freeDescriptor();
  net::awaitable<bool> askOthersToReclaim(ConnectionSet::Reclaimable kind,
                                          ConnectionSet::Clock::time_point before);
  net::awaitable<void> pauseAccepting();

  net::io_context context_{1};
  net::ip::tcp::acceptor acceptor_{context_};
  net::steady_timer resume_{context_};  // ends a pause in accepting
  WorkerGroup& group_;
  ConnectionSet connections_;
  std::error_code failure_;
  bool stopping_ = false;
  // The question this thread last asked the others, and their answers.
  std::size_t reclaimRequest_ = 0;
  std::size_t othersAsked_ = 0;
  bool othersReclaimed_ = false;
};

}  // namespace vorl::http
