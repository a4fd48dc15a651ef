// The differential check of the server's request framing: generated
// streams, or kept cases, parsed by the server's exchange (whole, byte by
// byte and at random cuts) and by every reference parser, each verdict
// judged by the RFC's reading of the stream. Exits non-zero on a fault and
// prints what replays it alone.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing/generator.hpp"
#include "fuzz/framing/judge.hpp"
#include "fuzz/framing/references/reference.hpp"
#include "fuzz/framing/rfc_reading.hpp"
#include "fuzz/framing/server_side.hpp"

namespace {

using namespace vorl::framing;
namespace fs = std::filesystem;

struct Options {
  std::uint64_t seed = 20261218;
  std::uint64_t streams = 20000;
  std::optional<std::uint64_t> only;  // replay this stream alone
  std::vector<fs::path> cases;        // kept cases to replay
  fs::path keep;                      // where to write new kinds of finding, cut down
  fs::path caseToWrite;               // a case to fill in with every side's verdict
  std::string h11Worker = VORL_H11_WORKER;
  bool expectFault = false;  // for a deliberately broken exchange: a fault must be found
  bool verbose = false;
};

// One thing found on one stream.
struct Finding {
  std::string side;
  std::string key;  // what kind of thing, for counting and for naming kept cases
  std::string text;
  bool fault;
  std::string_view section = {};  // of the rule it comes under, if one
  std::string why = {};           // a refusing reference's own words, for the summary
  // A departing reference and the server took a request that they read
  // otherwise: a peer in front of the server parsing as the reference does
  // would split the stream apart from it.
  bool readApart = false;
};

// A parser's words for a refusal without the bytes they quote, so that
// refusals of one kind count together.
std::string ownWords(std::string_view reason) {
  for (const std::string_view quoting : {": bytearray(", ": b'", ": b\""}) {
    reason = reason.substr(0, reason.find(quoting));
  }
  return std::string(reason.substr(0, 80));
}

// The server's verdict on a stream, given whole, byte by byte and at cuts
// drawn from the stream's own seed; empty when they differ.
struct ServerVerdicts {
  Verdict whole;
  std::string arrivalFault;
};

ServerVerdicts serverVerdicts(std::string_view bytes, std::uint64_t cutSeed) {
  const std::size_t size = bytes.size();
  const std::size_t wholeCut[] = {size};
  ServerVerdicts verdicts{exchangeVerdict(bytes, wholeCut), {}};
  std::vector<std::size_t> cuts(size);
  for (std::size_t i = 0; i < size; ++i) cuts[i] = i + 1;
  if (const Verdict bytewise = exchangeVerdict(bytes, cuts); !(bytewise == verdicts.whole)) {
    verdicts.arrivalFault = "byte by byte:\n" + toText(bytewise);
    return verdicts;
  }
  std::mt19937_64 random(cutSeed);
  cuts.clear();
  for (std::size_t at = 0; at < size;) {
    at += 1 + random() % std::max<std::size_t>(1, size / 3);
    cuts.push_back(std::min(at, size));
  }
  if (const Verdict cut = exchangeVerdict(bytes, cuts); !(cut == verdicts.whole)) {
    std::string where;
    for (const std::size_t at : cuts) where += fmt::format(" {}", at);
    verdicts.arrivalFault = fmt::format("cut at{}:\n{}", where, toText(cut));
  }
  return verdicts;
}

class Check {
 public:
  Check(std::vector<std::unique_ptr<Reference>> references) : references_(std::move(references)) {}

  // Everything found on one stream, faults first.
  std::vector<Finding> judge(std::string_view bytes, std::uint64_t cutSeed,
                             const std::optional<Verdict>& expected) {
    std::vector<Finding> findings;
    const RfcReading reading = readByRfc(bytes);
    if (expected && !(reading.verdict == *expected)) {
      findings.push_back(
          {"generator", "generator-disagrees",
           "the generator's split differs from the RFC's reading:\n" + toText(*expected), true});
    }
    const ServerVerdicts server = serverVerdicts(bytes, cutSeed);
    if (!server.arrivalFault.empty()) {
      findings.push_back({"server", "arrival-dependent",
                          "the verdict depends on how the stream arrives; " + server.arrivalFault,
                          true});
    }
    Standing serverStanding = standing(server.whole, reading);
    if (!serverStanding.conforms && server.whole.ending == Ending::incomplete) {
      // The server reads a line only once its CRLF has come (and a quoted
      // string in a chunk's extensions once its quote has, even one left
      // open after a backslash), so a stream that ends in lines ended
      // otherwise leaves it waiting. Waiting is right if, once they end, it
      // refuses where the RFC lets it.
      for (const std::string_view end :
           {"\r\n\r\n\r\n\r\n", "\"\r\n\r\n\r\n\r\n", "x\"\r\n\r\n\r\n\r\n"}) {
        const std::string ended = std::string(bytes) + std::string(end);
        const std::size_t whole[] = {ended.size()};
        const Verdict then = exchangeVerdict(ended, whole);
        if (then.ending != Ending::error || then.requests != server.whole.requests) continue;
        if (const Standing refusing = standing(then, reading); refusing.conforms) {
          serverStanding = refusing;
          break;
        }
      }
    }
    if (!serverStanding.conforms) {
      findings.push_back({"server", fmt::format("server-{}", departureKind(serverStanding)),
                          "the server " + serverStanding.wrong, true});
    }
    for (auto& reference : references_) {
      const Verdict verdict = reference->parse(bytes);
      // The RFC's requests and the server's, as this reference hands
      // requests on.
      RfcReading readingHandedOn = reading;
      reference->handOn(readingHandedOn.verdict);
      Verdict serverHandedOn = server.whole;
      reference->handOn(serverHandedOn);
      const Standing referenceStanding = standing(verdict, readingHandedOn);
      const std::string name(reference->name());
      if (!referenceStanding.conforms) {
        // The reference departs from the RFC; where the server does not,
        // the RFC settles what they disagree on.
        const Rule* broken = referenceStanding.broken;
        findings.push_back(
            {name, fmt::format("departs-{}-{}", name, departureKind(referenceStanding)),
             fmt::format("{} {}{}", name, referenceStanding.wrong,
                         broken ? fmt::format(" ({})", broken->section) : ""),
             false, broken ? broken->section : "a well-formed request",
             referenceStanding.wrong.starts_with("refuses") ? ownWords(verdict.reason) : "",
             requestReadApart(serverHandedOn, verdict).has_value()});
        continue;
      }
      if (!serverStanding.conforms) continue;
      if (const std::string split = splitDifference(serverHandedOn, verdict, readingHandedOn);
          !split.empty()) {
        findings.push_back({name, fmt::format("split-{}", ruleName(reading.stop)),
                            fmt::format("the server and {} both read on: {}", name, split), true});
      } else if (serverStanding.refusedAt != referenceStanding.refusedAt ||
                 !(serverHandedOn == verdict)) {
        const Rule* allowed = serverStanding.refusedAt      ? serverStanding.refusedAt
                              : referenceStanding.refusedAt ? referenceStanding.refusedAt
                                                            : reading.stop;
        // Under a rule that requires refusing, both refuse, one of them
        // only once the line or head it is in has ended.
        const bool bothRefuse = allowed && allowed->choice == Choice::mustReject;
        findings.push_back(
            {name, fmt::format("{}-{}", bothRefuse ? "both-refuse" : "allowed", ruleName(allowed)),
             fmt::format("{}: {} ({})", bothRefuse ? "both refuse" : "allowed", ruleName(allowed),
                         allowed ? allowed->section : ""),
             false, allowed ? allowed->section : ""});
      }
    }
    std::stable_partition(findings.begin(), findings.end(),
                          [](const Finding& f) { return f.fault; });
    return findings;
  }

  std::vector<std::unique_ptr<Reference>>& references() { return references_; }

 private:
  static std::string_view ruleName(const Rule* rule) { return rule ? rule->id : "well-formed"; }

  std::vector<std::unique_ptr<Reference>> references_;
};

std::uint64_t streamSeed(std::uint64_t seed, std::uint64_t index) {
  return seed * 0x9e3779b97f4a7c15ULL + index;
}

// Every verdict on a stream, for a report or a kept case.
std::string describe(Check& check, std::string_view bytes) {
  std::string text = fmt::format("stream {}\n", escape(bytes));
  const std::size_t whole[] = {bytes.size()};
  text += "side server\n" + toText(exchangeVerdict(bytes, whole));
  text += "side rfc\n" + toText(readByRfc(bytes).verdict);
  for (auto& reference : check.references()) {
    text += fmt::format("side {}\n", reference->name()) + toText(reference->parse(bytes));
  }
  return text;
}

// The smallest stream, found by dropping ever smaller runs of bytes, on
// which the same kind of thing is still found.
std::string cutDown(Check& check, std::string bytes, const std::string& key) {
  const auto stillFound = [&](const std::string& candidate) {
    const auto findings = check.judge(candidate, 0, std::nullopt);
    return std::ranges::any_of(findings, [&](const Finding& f) { return f.key == key; });
  };
  for (std::size_t run = std::max<std::size_t>(1, bytes.size() / 2); run >= 1; run /= 2) {
    for (std::size_t at = 0; at + run <= bytes.size();) {
      std::string candidate = bytes;
      candidate.erase(at, run);
      if (stillFound(candidate)) {
        bytes = std::move(candidate);
      } else {
        at += run;
      }
    }
    if (run == 1) break;
  }
  return bytes;
}

struct Tally {
  std::map<std::string, std::map<std::string, std::uint64_t>> bySide;  // side -> key -> streams
  std::map<std::string, std::string_view> sections;                    // key -> its rule's section
  std::map<std::string, std::map<std::string, std::uint64_t>> whys;    // key -> words -> streams
  std::map<std::string, std::uint64_t> readApart;                      // side -> streams
  std::uint64_t streams = 0;
  std::uint64_t cases = 0;
  std::uint64_t faults = 0;
};

// The words a reference refused with most often under one kind of
// departure.
void printWhys(const Tally& tally, const std::string& key) {
  const auto found = tally.whys.find(key);
  if (found == tally.whys.end()) return;
  std::vector<std::pair<std::uint64_t, std::string_view>> byCount;
  for (const auto& [why, count] : found->second) byCount.emplace_back(count, why);
  std::ranges::sort(byCount, std::greater{});
  constexpr std::size_t shown = 4;
  for (const auto& [count, why] : std::span(byCount).first(std::min(shown, byCount.size()))) {
    fmt::print("  {:<16} {:>9}   {:>9} refused with \"{}\"\n", "", "", count, why);
  }
  if (byCount.size() > shown) {
    const std::size_t others = byCount.size() - shown;
    fmt::print("  {:<16} {:>9}   and in {} other word{}\n", "", "", others,
               others == 1 ? "ing" : "ings");
  }
}

void printSummary(const Tally& tally, Check& check) {
  fmt::print("framing: {} streams and {} kept cases; {} streams with a fault\n", tally.streams,
             tally.cases, tally.faults);
  std::vector<std::string> sides = {"server"};
  for (auto& reference : check.references()) sides.emplace_back(reference->name());
  for (const std::string& side : sides) {
    const auto found = tally.bySide.find(side);
    std::uint64_t differing = 0;
    if (found != tally.bySide.end()) {
      for (const auto& [key, count] : found->second) differing += count;
    }
    fmt::print("  {:<16} {:>9} streams, {:>8} agree with the server and the RFC\n", side,
               tally.streams, tally.streams - differing);
    if (const auto apart = tally.readApart.find(side); apart != tally.readApart.end()) {
      fmt::print(
          "  {:<16} {:>9} of them with a request both it and the server took, read otherwise\n", "",
          apart->second);
    }
    if (found == tally.bySide.end()) continue;
    for (const auto& [key, count] : found->second) {
      fmt::print("  {:<16} {:>9} {:<52} {}\n", "", count, key, tally.sections.at(key));
      printWhys(tally, key);
    }
  }
}

// A kept case: the stream, and the verdicts when it was kept, for reading.
std::optional<std::string> caseStream(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("stream ")) return unescape(std::string_view(line).substr(7));
  }
  return std::nullopt;
}

// The server's verdict a kept case records, which it must still give.
std::optional<Verdict> caseServerVerdict(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const std::size_t at = all.find("\nside server\n");
  if (at == std::string::npos) return std::nullopt;
  return fromText(std::string_view(all).substr(at + 13));
}

void report(const Finding& finding, std::string_view where, std::string_view replay) {
  fmt::print(stderr, "framing: FAULT in {}: {}\n  {}\n  replay alone: {}\n", where, finding.key,
             finding.text, replay);
}

// Rewrites a case from its comment lines and its stream, with every side's
// verdict as it is now.
int writeCase(Check& check, const fs::path& path) {
  std::ifstream file(path);
  std::string comments;
  for (std::string line; std::getline(file, line) && line.starts_with('#');)
    comments += line + '\n';
  const auto bytes = caseStream(path);
  if (!bytes) {
    fmt::print(stderr, "framing: {}: no stream line\n", path.string());
    return 2;
  }
  std::ofstream(path) << comments << describe(check, *bytes);
  return 0;
}

int run(const Options& options) {
  Check check(makeReferences(options.h11Worker));
  if (!options.caseToWrite.empty()) return writeCase(check, options.caseToWrite);
  Tally tally;
  bool faulty = false;

  for (const fs::path& path : options.cases) {
    const auto bytes = caseStream(path);
    const auto recorded = caseServerVerdict(path);
    if (!bytes || !recorded) {
      fmt::print(stderr, "framing: {}: not a kept case\n", path.string());
      return 2;
    }
    ++tally.cases;
    const std::size_t whole[] = {bytes->size()};
    if (!(exchangeVerdict(*bytes, whole) == *recorded)) {
      fmt::print(stderr, "framing: FAULT in {}: the server's verdict changed; now:\n{}",
                 path.string(), describe(check, *bytes));
      faulty = true;
    }
    for (const Finding& finding : check.judge(*bytes, 0, std::nullopt)) {
      if (options.verbose)
        fmt::print("{}: found: {}: {}\n", path.string(), finding.key, finding.text);
      if (!finding.fault) continue;
      report(finding, path.string(), fmt::format("framing_diff --case {}", path.string()));
      faulty = true;
    }
  }

  const std::uint64_t first = options.only.value_or(0);
  const std::uint64_t end = options.only ? *options.only + 1 : options.streams;
  for (std::uint64_t index = first; index < end; ++index) {
    const GeneratedStream stream = generateStream(options.seed, index);
    const auto findings =
        check.judge(stream.bytes, streamSeed(options.seed, index), stream.expected);
    ++tally.streams;
    if (options.only || options.verbose) {
      std::string mutations;
      for (const std::string_view m : stream.mutations) mutations += fmt::format(" {}", m);
      fmt::print("stream {} of seed {}; mutations:{}\n{}", index, options.seed, mutations,
                 describe(check, stream.bytes));
      for (const Finding& f : findings) fmt::print("found: {}: {}\n", f.key, f.text);
    }
    bool faultHere = false;
    for (const Finding& finding : findings) {
      ++tally.bySide[finding.side][finding.key];
      tally.sections[finding.key] = finding.section;
      if (!finding.why.empty()) ++tally.whys[finding.key][finding.why];
      if (finding.readApart) ++tally.readApart[finding.side];
      if (finding.fault && !faultHere) {
        faultHere = true;
        ++tally.faults;
        if (options.expectFault) {
          fmt::print("framing: fault found, as it must be, at stream {} of seed {}: {}\n  {}\n",
                     index, options.seed, finding.key, finding.text);
          return 0;
        }
        report(
            finding, fmt::format("stream {} of seed {}", index, options.seed),
            fmt::format("framing_diff --seed {} --stream {} (or VORL_FRAMING_STREAM={} with ctest)",
                        options.seed, index, index));
        faulty = true;
      }
      const fs::path kept = options.keep / (finding.key + ".case");
      if (!options.keep.empty() && !fs::exists(kept)) {
        const std::string smallest = cutDown(check, stream.bytes, finding.key);
        std::ofstream(kept) << "# " << finding.text.substr(0, finding.text.find('\n')) << "\n"
                            << describe(check, smallest);
      }
    }
  }
  if (options.expectFault) {
    fmt::print(stderr, "framing: no fault found in {} streams of seed {}\n", tally.streams,
               options.seed);
    return 1;
  }
  printSummary(tally, check);
  return faulty ? 1 : 0;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const char* only = std::getenv("VORL_FRAMING_STREAM"); only && *only)
    options.only = number(only);
  const std::span<char*> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    const std::string_view value = hasValue ? arguments[i + 1] : "";
    std::optional<std::uint64_t> parsed;
    if (argument == "--seed" && (parsed = number(value))) {
      options.seed = *parsed, ++i;
    } else if (argument == "--streams" && (parsed = number(value))) {
      options.streams = *parsed, ++i;
    } else if (argument == "--stream" && (parsed = number(value))) {
      options.only = *parsed, ++i;
    } else if (argument == "--cases" && hasValue) {
      for (const auto& entry : fs::directory_iterator(value)) {
        if (entry.path().extension() == ".case") options.cases.push_back(entry.path());
      }
      std::ranges::sort(options.cases);
      ++i;
    } else if (argument == "--case" && hasValue) {
      options.cases.emplace_back(value);
      options.streams = 0;
      ++i;
    } else if (argument == "--write-case" && hasValue) {
      options.caseToWrite = value, ++i;
    } else if (argument == "--keep" && hasValue) {
      options.keep = value, ++i;
    } else if (argument == "--h11-worker" && hasValue) {
      options.h11Worker = value, ++i;
    } else if (argument == "--expect-fault") {
      options.expectFault = true;
    } else if (argument == "--verbose") {
      options.verbose = true;
    } else {
      fmt::print(
          stderr,
          "usage: framing_diff [--seed N] [--streams N] [--stream I] [--cases DIR] [--case FILE]\n"
          "                    [--keep DIR] [--write-case FILE] [--h11-worker PATH] "
          "[--expect-fault]\n"
          "                    [--verbose]\n");
      return 2;
    }
  }
  return run(options);
}
