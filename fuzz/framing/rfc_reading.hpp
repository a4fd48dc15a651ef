// A stream read by RFC 9112 alone: the split the RFC gives, the choices it
// leaves a server on the way (rfc_rules.hpp), and where it requires the
// stream to be refused. Written from the RFC's grammar, sharing no code with
// the server, so that the server's exchange and the reference parsers can
// be judged by it rather than by each other.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "fuzz/framing/rfc_rules.hpp"
#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

struct RuleMet {
  std::size_t request;  // the index of the request it was met in
  const Rule* rule;
};

struct RfcReading {
  // The requests the RFC gives, and how the stream ends. Where a rule that
  // leaves a choice was met, the requests read on as the rule states.
  Verdict verdict;
  // Rules met and read through (Choice::rejectOrAsStated and
  // Choice::closeOrAsStated), in order.
  std::vector<RuleMet> passed;
  // The rule the reading stopped at, in request verdict.requests.size(),
  // when verdict.ending is Ending::error.
  const Rule* stop = nullptr;
  // Whether that stop was in a head the stream never completed: a parser
  // may wait for the whole head before it looks at any of it.
  bool stopInUnfinishedHead = false;
};

RfcReading readByRfc(std::string_view stream);

}  // namespace vorl::framing
