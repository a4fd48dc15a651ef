// The listening socket: the one a service manager passed, or one bound
// here; and the options its accepted connections inherit.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "vorl_server/http/net.hpp"

namespace vorl::http {

// Opens acceptor on address, ":" and a port number: on the socket a service
// manager passed, or else on every local interface, IPv6 and IPv4 on one
// socket, or IPv4 alone on a host without IPv6. Sets ec when neither works.
//
// The socket is non-blocking, since every serving thread accepts from it,
// and accepted connections get TCP keepalive probes and a user timeout, so
// that a peer that vanished without a word is noticed and let go.
void openListeningSocket(net::ip::tcp::acceptor& acceptor, std::string_view address,
                         boost::system::error_code& ec);

}  // namespace vorl::http
