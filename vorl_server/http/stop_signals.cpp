/*
 * Chains the two phases of a stop on one io_context: the signal handler calls stop_, then arms the
 * timer that may call halt_.
 */
#include "vorl_server/http/stop_signals.hpp"

#include <csignal>
#include <utility>

namespace vorl::http {

StopSignals::StopSignals(net::io_context& control, std::function<void(int signal)> stop,
                         std::function<void()> halt)
    : signals_(control, SIGINT, SIGTERM),
      deadline_(control),
      stop_(std::move(stop)),
      halt_(std::move(halt)) {
  signals_.async_wait([this](const boost::system::error_code& error, int signal) {
    if (error) return;
    boost::system::error_code ignored;
    // Handling is undone before stop_ runs, so a second signal kills the process even during that
    // call.
    signals_.clear(ignored);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    stop_(signal);
    deadline_.expires_after(stopTime);
    deadline_.async_wait([this](const boost::system::error_code& cancelled) {
      if (!cancelled) halt_();
    });
  });
}

}  // namespace vorl::http
