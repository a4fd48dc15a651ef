// The listening socket and the threads that serve its connections. The
// parts, each in files of its own:
//   listening_socket   opening the socket, or taking the one a service
//                      manager passed (socket_activation)
//   worker             a serving thread: accepting, and its connections
//   descriptor_budget  the descriptors the threads share for connections,
//                      and reclaim, how they free one when none is left
//   stop_signals       stopping on SIGTERM or SIGINT
// This file starts the threads and ends them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>
#include <system_error>

#include "vorl_server/http/handler.hpp"
#include "vorl_server/http/net.hpp"

namespace vorl::http {

class Listener {
 public:
  // Listens on address, ":" and a port number, or on the socket a service
  // manager passed (see openListeningSocket). Sets ec when it cannot. First
  // raises the soft limit of open files to the hard limit, since every
  // connection is one.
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
  net::io_context bindContext_{1};  // owns the listening socket; never run
  net::ip::tcp::acceptor acceptor_{bindContext_};
};

}  // namespace vorl::http
