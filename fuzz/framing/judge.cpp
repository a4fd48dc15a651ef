#include "fuzz/framing/judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace vorl::framing {

namespace {

// What part of two readings of one request differs, for reports.
std::string requestDifference(const ParsedRequest& a, const ParsedRequest& b) {
  if (a.method != b.method || a.target != b.target || a.version != b.version) return "request line";
  if (a.fields != b.fields) return "fields";
  if (a.body != b.body) return "body";
  if (a.trailers != b.trailers) return "trailers";
  return "whether the connection stays open";
}

// The first rule met and read through in a request (of one choice, if
// given), if any.
const Rule* firstRuleIn(const RfcReading& reading, std::size_t request,
                        std::optional<Choice> choice = std::nullopt) {
  const auto met = std::ranges::find_if(reading.passed, [&](const RuleMet& m) {
    return m.request == request && (!choice || m.rule->choice == *choice);
  });
  return met == reading.passed.end() ? nullptr : met->rule;
}

// Whether a side read a request as the RFC does but closed the connection
// after it, where a rule met in it lets a side close.
const Rule* closedWhereAllowed(const ParsedRequest& side, const ParsedRequest& rfc,
                               const RfcReading& reading, std::size_t request) {
  if (side.keepAlive || !rfc.keepAlive) return nullptr;
  ParsedRequest kept = side;
  kept.keepAlive = true;
  return kept == rfc ? firstRuleIn(reading, request, Choice::closeOrAsStated) : nullptr;
}

Standing wrong(std::string what, const Rule* broken = nullptr) {
  return {.conforms = false, .refusedAt = nullptr, .wrong = std::move(what), .broken = broken};
}

}  // namespace

Standing standing(const Verdict& side, const RfcReading& reading) {
  const Verdict& rfc = reading.verdict;
  const std::size_t read = rfc.requests.size();
  const std::size_t taken = side.requests.size();
  for (std::size_t i = 0; i < std::min(read, taken); ++i) {
    if (side.requests[i] != rfc.requests[i]) {
      if (const Rule* closed = closedWhereAllowed(side.requests[i], rfc.requests[i], reading, i);
          closed && taken == i + 1 && side.ending == Ending::clean) {
        return {.conforms = true, .refusedAt = closed, .wrong = {}, .broken = nullptr};
      }
      return wrong(fmt::format("reads request {} otherwise than the RFC ({})", i,
                               requestDifference(side.requests[i], rfc.requests[i])),
                   firstRuleIn(reading, i));
    }
  }
  if (taken < read || (taken == read && rfc.ending != Ending::error)) {
    // Stopped at a request the RFC reads on past, or at the stream's end.
    if (taken == read && side.ending == rfc.ending) return {};
    if (const Rule* allowed = firstRuleIn(reading, taken, Choice::rejectOrAsStated);
        allowed && side.ending == Ending::error) {
      return {.conforms = true, .refusedAt = allowed, .wrong = {}, .broken = nullptr};
    }
    if (side.ending == Ending::error)
      return wrong(fmt::format("refuses request {}, which is well formed", taken));
    return wrong(fmt::format("ends {} at request {}, where the RFC reads on",
                             endingName(side.ending), taken));
  }
  if (taken == read) {
    // The RFC's reading stopped at a rule in the next request.
    if (reading.stop->choice != Choice::mustReject) return {};
    if (side.ending == Ending::error) return {};
    if (side.ending == Ending::incomplete && reading.stopInUnfinishedHead) return {};
    return wrong(
        fmt::format("ends {} at request {}, which it must refuse", endingName(side.ending), taken),
        reading.stop);
  }
  // It took more requests than the RFC's reading.
  if (rfc.ending == Ending::error && reading.stop->choice != Choice::mustReject) return {};
  if (rfc.ending == Ending::error) {
    return wrong(fmt::format("takes request {}, which it must refuse", read), reading.stop);
  }
  return wrong(fmt::format("takes {} requests where the stream holds {}", taken, read));
}

std::optional<std::size_t> requestReadApart(const Verdict& a, const Verdict& b, std::size_t from) {
  const std::size_t common = std::min(a.requests.size(), b.requests.size());
  for (std::size_t i = from; i < common; ++i) {
    if (a.requests[i] != b.requests[i]) return i;
  }
  return std::nullopt;
}

std::string splitDifference(const Verdict& a, const Verdict& b, const RfcReading& reading) {
  const auto i = requestReadApart(a, b, reading.verdict.requests.size());
  if (!i) return {};
  return fmt::format("request {} read two ways ({})", *i,
                     requestDifference(a.requests[*i], b.requests[*i]));
}

namespace {

std::string_view does(const Standing& standing) {
  return std::string_view(standing.wrong).substr(0, standing.wrong.find(' '));
}

}  // namespace

std::string departureKind(const Standing& standing) {
  return fmt::format("{}-{}", does(standing),
                     standing.broken ? standing.broken->id : "well-formed");
}

}  // namespace vorl::framing
