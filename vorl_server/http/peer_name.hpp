// A connection's peer as its log lines name it, kept in as few bytes as the
// usual address takes: an idle connection holds little else.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vorl_server/http/net.hpp"

namespace vorl::http {

// "127.0.0.1:port" for IPv4 peers, also when they reach an IPv6 socket as
// mapped addresses, and "[::1]:port" for IPv6 peers. Names up to
// inlineCapacity characters, every IPv4 one, are held in place; longer ones
// on the heap.
class PeerName {
 public:
  explicit PeerName(const net::ip::tcp::endpoint& peer);
  ~PeerName();
  PeerName(const PeerName&) = delete;
  PeerName& operator=(const PeerName&) = delete;

  std::string_view text() const {
    if (size_ != onHeap) return {storage_, size_};
    const HeapText heap = heapText();
    return {heap.text, heap.size};
  }

 private:
  static constexpr std::size_t inlineCapacity = 21;
  static constexpr std::uint8_t onHeap = 0xFF;

  // Where a name too long for storage_ is, kept in storage_.
  struct HeapText {
    char* text;
    std::size_t size;
  };
  static_assert(sizeof(HeapText) <= inlineCapacity);

  HeapText heapText() const {
    HeapText heap;
    std::memcpy(&heap, storage_, sizeof heap);
    return heap;
  }

  char storage_[inlineCapacity];  // the name, or its HeapText
  std::uint8_t size_;             // of the name in storage_, or onHeap
};

}  // namespace vorl::http
