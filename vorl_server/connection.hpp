// HTTP/1.x connections: requests read, answered in order, written back.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "vorl_server/handler.hpp"
#include "vorl_server/net.hpp"

namespace vorl::http {

// Serves the connections of one thread and its io_context. The connections
// take turns on the thread, so they share its buffers: a connection keeps
// bytes of its own only while a request or a response is left unfinished
// across a wait, which keeps an idle connection down to a few hundred bytes.
//
// A connection is read and written directly on its non-blocking socket and
// waits through the io_context only when the socket is not ready.
class ConnectionServer {
 public:
  ConnectionServer(net::io_context& context, net::ip::tcp protocol, const Handler& handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Takes over fd, a non-blocking connected socket of the protocol given at
  // construction, and answers its requests through the handler, in order,
  // until the peer closes, an error occurs or a request asks for a close.
  // Whatever can be answered at once is answered before this returns.
  // A malformed request gets 400 (431 for an oversized head) without
  // reaching the handler and ends the connection.
  void serve(int fd, const net::ip::tcp::endpoint& peer);

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
};

}  // namespace vorl::http
