#include "vorl_server/http/peer_name.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <utility>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(PeerName, NamesThePeerAsTheLogWritesIt) {
  const std::pair<tcp::endpoint, std::string_view> cases[] = {
      {{make_address("127.0.0.1"), 8080}, "127.0.0.1:8080"},
      // The longest IPv4 name, still held in place.
      {{make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      // An IPv4 peer reaching an IPv6 socket.
      {{make_address("::ffff:10.0.0.1"), 1}, "10.0.0.1:1"},
      {{make_address("::1"), 443}, "[::1]:443"},
      // Too long to be held in place.
      {{make_address("2001:db8:85a3::8a2e:370:7334"), 65535},
       "[2001:db8:85a3::8a2e:370:7334]:65535"},
  };
  for (const auto& [peer, expected] : cases) {
    EXPECT_EQ(vorl::http::PeerName(peer).text(), expected);
  }
}

}  // namespace
