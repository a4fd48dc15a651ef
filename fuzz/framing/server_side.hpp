// The server's side of the differential check: the verdict of its own
// HTTP/1 exchange on a stream, in process.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

// What the exchange makes of stream when it arrives in reads that end at
// the offsets in cuts (ascending; the stream's end is always one).
Verdict exchangeVerdict(std::string_view stream, std::span<const std::size_t> cuts);

}  // namespace vorl::framing
