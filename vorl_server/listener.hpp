// The listening socket and the threads that serve its connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorl_server/handler.hpp"
#include "vorl_server/net.hpp"

namespace vorl::http {

class Listener {
 public:
  // Binds and listens on address, ":" and a port number: every local
  // interface, IPv6 and IPv4 on one socket, or IPv4 alone on a host without
  // IPv6. Sets ec when the address cannot be bound. First raises the soft
  // limit of open files to the hard limit, since every connection is one.
  Listener(std::string_view address, std::error_code& ec);
  ~Listener();

  // Serves every connection with handler on one thread per core this
  // process may run on; each thread accepts connections and serves them
  // itself. Returns only when accepting fails for good; running out of file
  // descriptors or memory only pauses accepting for a moment.
  std::error_code serve(const Handler& handler);

 private:
  struct Worker;

  net::io_context bindContext_{1};  // owns the listening socket; never run
  net::ip::tcp::acceptor acceptor_{bindContext_};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vorl::http
