// One HTTP/1.x connection, served by one coroutine from accept to close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorl_server/handler.hpp"
#include "vorl_server/net.hpp"

namespace vorl::http {

// Reads requests from socket and answers each through handler, in order,
// until the peer closes, an error occurs or the request asks for a close.
// Pipelined requests are answered together once they have all been read.
// A malformed request gets 400 (431 for an oversized head) and ends the
// connection without reaching handler.
net::awaitable<void> serveConnection(net::ip::tcp::socket socket, const Handler& handler);

}  // namespace vorl::http
