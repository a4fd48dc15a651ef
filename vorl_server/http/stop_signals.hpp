// How the server stops: the first SIGTERM or SIGINT starts the stop, which
// ends accepting and lets the answers in progress go out, for stopTime at
// most; a second one ends the process at once, as it would have without
// this.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "vorl_server/http/net.hpp"

namespace vorl::http {

// How long a stop may take to send the answers in progress.
inline constexpr std::chrono::seconds stopTime{10};

class StopSignals {
 public:
  // On the first signal, calls stop with its number; calls halt if stopTime
  // passes before the io_context `control` stops.
  StopSignals(net::io_context& control, std::function<void(int signal)> stop,
              std::function<void()> halt);

 private:
  net::signal_set signals_;
  net::steady_timer deadline_;
  std::function<void(int signal)> stop_;
  std::function<void()> halt_;
};

}  // namespace vorl::http
