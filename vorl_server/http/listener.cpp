#include "vorl_server/http/listener.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "vorl_server/http/descriptor_budget.hpp"
#include "vorl_server/http/listening_socket.hpp"
#include "vorl_server/http/stop_signals.hpp"
#include "vorl_server/http/worker.hpp"
#include "vorl_server/logger.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;

// Counted from the affinity mask, so a process pinned to one core (taskset)
// runs one thread.
std::size_t usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Without a readable mask one thread serves; a mask of cores 0 and 2 gives two.
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

}  // namespace

Listener::Listener(std::string_view address, std::error_code& ec) {
  raiseOpenFileLimit();
  boost::system::error_code listenError;
  openListeningSocket(acceptor_, address, listenError);
  ec = listenError;
}

Listener::~Listener() = default;

std::error_code Listener::serve(const Handler& handler) {
  boost::system::error_code ec;
  const tcp protocol = acceptor_.local_endpoint(ec).protocol();
  if (ec) return ec;

  net::io_context control{1};
  WorkerGroup group;
  try {
    for (std::size_t i = 0, threads = threadsWithinOpenFileLimit(usableCores()); i < threads; ++i) {
      group.workers.push_back(std::make_unique<Worker>(acceptor_, protocol, handler, group));
      if (group.workers.back()->failure()) return group.workers.back()->failure();
    }
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const boost::system::system_error& e) {
    // Asio's own, such as a reactor that found no descriptor free.
    return e.code();
  }
  std::error_code failure;
  const auto haltAll = [&group] {
    for (const auto& worker : group.workers) worker->context().stop();
  };
  // The stop is logged once every thread has stopped accepting, so that the
  // lines of the requests each answered before it come first.
  std::size_t stillAccepting = 0;
  const StopSignals signals(
      control,
      [&](int signal) {
        stillAccepting = group.workers.size();
        for (const auto& worker : group.workers) {
          net::post(worker->context(), [&, &stopping = *worker, signal] {
            stopping.stop();
            net::post(control, [&stillAccepting, signal] {
              if (--stillAccepting > 0) return;
              log::line("Stopping on SIG{}: no new connections; sending the answers in progress",
                        sigabbrev_np(signal));
            });
          });
        }
      },
      haltAll);
  group.budget.fitOpenFileLimit();

  std::size_t running = group.workers.size();
  for (const auto& worker : group.workers) {
    // The first worker to fail stops them all.
    net::co_spawn(worker->context(), worker->acceptLoop(), [&, &w = *worker](std::exception_ptr) {
      if (w.failure())
        net::post(control, [&] {
          if (!failure) failure = w.failure();
          haltAll();
        });
    });
  }
  {
    std::vector<std::jthread> threads;
    for (const auto& worker : group.workers) {
      threads.emplace_back([&, &w = *worker] {
        w.context().run();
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
