// Judging the verdicts on one stream by the RFC's reading of it: the server
// must keep to the RFC wherever it speaks, and wherever the RFC leaves a
// choice, every side that reads on must split the stream alike. Where a
// reference departs from the RFC, the RFC, not the reference, says what the
// server must do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing/rfc_reading.hpp"
#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

// How a side's verdict stands against the RFC's reading.
struct Standing {
  bool conforms = true;
  // For a side that conforms: the rule whose choice it took where it
  // refused a request the RFC reads on, or closed the connection after
  // one the RFC keeps it open after (the allowed difference), if any.
  const Rule* refusedAt = nullptr;
  // For a side that does not: what it did, and the rule it broke if one did.
  std::string wrong;
  const Rule* broken = nullptr;
};

Standing standing(const Verdict& side, const RfcReading& reading);

// The first request from `from` on that both sides took and read otherwise.
std::optional<std::size_t> requestReadApart(const Verdict& a, const Verdict& b,
                                            std::size_t from = 0);

// Where two sides that both read on past the RFC's last word split the
// stream differently: empty if they do not.
std::string splitDifference(const Verdict& a, const Verdict& b, const RfcReading& reading);

// A name for the kind of departure a side's verdict makes: what it does,
// and the rule it breaks, for counting and for naming kept cases.
std::string departureKind(const Standing& standing);

}  // namespace vorl::framing
