// The listening socket and the threads that serve its connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <system_error>

#include "vorl_server/handler.hpp"
#include "vorl_server/net.hpp"

namespace vorl::http {

// How long a stop may take to send the answers in progress.
inline constexpr std::chrono::seconds stopTime{10};

class Listener {
 public:
  // Listens on address, ":" and a port number: on the socket a service
  // manager passed (LISTEN_FDS=1, LISTEN_PID naming this process, the socket
  // on descriptor 3), or else on every local interface, IPv6 and IPv4 on one
  // socket, or IPv4 alone on a host without IPv6. Sets ec when neither
  // works. First raises the soft limit of open files to the hard limit,
  // since every connection is one.
  //
  // Accepted connections get TCP keepalive probes and a user timeout, so
  // that a peer that vanished without a word is noticed and let go.
  Listener(std::string_view address, std::error_code& ec);
  ~Listener();

  // Serves every connection with handler on one thread per core this
  // process may run on; each thread accepts connections and serves them
  // itself. Returns nothing after SIGTERM or SIGINT, once the answers
  // already promised are sent (stopTime at most), or the error that ended
  // accepting for good. Running out of file descriptors closes idle
  // connections to serve new ones.
  std::error_code serve(const Handler& handler);

 private:
  struct Worker;
  class Serving;

  net::io_context bindContext_{1};  // owns the listening socket; never run
  net::ip::tcp::acceptor acceptor_{bindContext_};
};

}  // namespace vorl::http
