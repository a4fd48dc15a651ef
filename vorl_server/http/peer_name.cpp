/*
 * Formats the peer's address once, at construction, and keeps the text in storage_ or, when it is
 * too long, on the heap with its pointer and size in storage_. The value of size_ tells the two
 * apart, for the destructor too.
 */
#include "vorl_server/http/peer_name.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <string>

namespace vorl::http {

namespace {

std::string formatPeer(const net::ip::tcp::endpoint& peer) {
  const net::ip::address address = peer.address();
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto bytes =
        address.is_v4() ? address.to_v4().to_bytes()
                        : net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_bytes();
    return fmt::format(FMT_COMPILE("{}.{}.{}.{}:{}"), bytes[0], bytes[1], bytes[2], bytes[3],
                       peer.port());
  }
  return fmt::format("[{}]:{}", address.to_string(), peer.port());
}

}  // namespace

PeerName::PeerName(const net::ip::tcp::endpoint& peer) {
  const std::string text = formatPeer(peer);
  if (text.size() <= inlineCapacity) {
    std::copy(text.begin(), text.end(), storage_);
    size_ = static_cast<std::uint8_t>(text.size());
    return;
  }
  const HeapText heap{new char[text.size()], text.size()};
  std::copy(text.begin(), text.end(), heap.text);
  // Copied as bytes, since a char array need not be aligned for a pointer.
  std::memcpy(storage_, &heap, sizeof heap);
  size_ = onHeap;
}

PeerName::~PeerName() {
  if (size_ == onHeap) delete[] heapText().text;
}

}  // namespace vorl::http
