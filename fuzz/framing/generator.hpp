// Byte streams for the framing check: requests built from HTTP/1.1's
// grammar, most of them then bent by mutators aimed at where parsers
// disagree on a message's length, its fields or the connection's fate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

struct GeneratedStream {
  std::string bytes;
  // Set when the stream is well formed as a server reads it: the split every
  // side must give (fields through addField, bodies decoded, keepAlive per
  // request, ending).
  std::optional<Verdict> expected;
  std::vector<std::string_view> mutations;  // the mutators applied, by name, for reports
};

// Stream number `index` of the run seeded with `seed`: a pure function of
// both, so that one stream of a run can be made again alone.
GeneratedStream generateStream(std::uint64_t seed, std::uint64_t index);

// The name of every mutator, as GeneratedStream::mutations gives them, so
// that a run can report those it never applied. "cut" marks a stream that
// ends inside its last request.
std::vector<std::string_view> mutatorNames();

}  // namespace vorl::framing
