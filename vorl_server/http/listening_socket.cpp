#include "vorl_server/http/listening_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <optional>

#include "vorl_server/http/decimal.hpp"
#include "vorl_server/http/socket_activation.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;

// Probes for a peer that has said nothing for a minute, ten seconds apart,
// six times; and as long for answers that a peer never acknowledges. Only a
// peer that has vanished fails them.
constexpr int keepAliveIdleSeconds = 60;
constexpr int keepAliveIntervalSeconds = 10;
constexpr int keepAliveProbes = 6;
constexpr unsigned userTimeoutMilliseconds =
    (keepAliveIdleSeconds + keepAliveIntervalSeconds * keepAliveProbes) * 1000;

// Set on the listening socket, so that every accepted socket inherits them.
void setListeningOptions(int fd) {
  const int on = 1;
  // A connection is accepted once its request has arrived, so it is served
  // at once instead of waiting in the reactor first.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds,
               sizeof keepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMilliseconds,
               sizeof userTimeoutMilliseconds);
}

void bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                   boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Before listening: a connection that completes its handshake takes the
  // listening socket's options as they are at that moment.
  if (!ec) setListeningOptions(acceptor.native_handle());
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
}

}  // namespace

void openListeningSocket(tcp::acceptor& acceptor, std::string_view address,
                         boost::system::error_code& ec) {
  if (const auto passed = passedListeningSocket(ec)) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(*passed, reinterpret_cast<sockaddr*>(&local), &length);
    acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *passed, ec);
    // Already listening: connections that arrived before this keep the
    // options the service manager gave the socket.
    if (!ec) setListeningOptions(*passed);
  } else if (!ec) {
    const auto port =
        address.starts_with(':') ? parseDecimal<unsigned short>(address.substr(1)) : std::nullopt;
    if (!port) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    bindAndListen(acceptor, tcp::endpoint(net::ip::address_v6::any(), *port), ec);
    if (ec == net::error::address_family_not_supported) {
      acceptor.close(ec);
      bindAndListen(acceptor, tcp::endpoint(net::ip::address_v4::any(), *port), ec);
    }
  }
  // Every thread's acceptor shares the socket's open file description.
  if (!ec) acceptor.non_blocking(true, ec);
}

}  // namespace vorl::http
