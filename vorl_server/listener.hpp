// The listening socket and the threads that serve its connections.
#pragma once

#include <memory>
#include <string_view>
#include <system_error>

#include "vorl_server/handler.hpp"

namespace vorl::http {

class Listener {
 public:
  // Binds and listens on address, ":" and a port number: every local
  // interface, IPv6 and IPv4 on one socket, or IPv4 alone on a host without
  // IPv6. Sets ec when the address cannot be bound. First raises the soft
  // limit of open files to the hard limit, since every connection is one.
  Listener(std::string_view address, std::error_code& ec);
  ~Listener();

  // Serves every connection with handler, each on its own coroutine, on one
  // thread per core this process may run on. Returns only when accepting
  // fails for good; running out of file descriptors or memory only pauses
  // accepting for a moment.
  std::error_code serve(const Handler& handler);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorl::http
