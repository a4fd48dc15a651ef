#include "fuzz/framing/server_side.hpp"

#include <string>

#include "vorl_server/http/exchange.hpp"

namespace vorl::framing {

namespace {

using http::Exchange;
using http::ExchangeScratch;

// Builds a verdict from what the exchange reports: a request counts once it
// is answered, so one refused after its head was read is not listed.
class VerdictRecorder final : public http::RequestObserver {
 public:
  void requestLine(std::string_view method, std::string_view target, int version) override {
    pending_ = {};
    pending_.method = method;
    pending_.target = target;
    pending_.version = version;
  }
  void field(std::string_view name, std::string_view value, bool trailer) override {
    addField(trailer ? pending_.trailers : pending_.fields, name, value);
  }
  void body(std::string_view bytes) override { pending_.body += bytes; }
  void answered(bool keepAlive) override {
    pending_.keepAlive = keepAlive;
    verdict_.requests.push_back(std::move(pending_));
  }

  Verdict take() { return std::move(verdict_); }

 private:
  ParsedRequest pending_;
  Verdict verdict_;
};

const http::Handler answerEmpty = [](const http::Request&, http::ResponseWriter&) {};

}  // namespace

Verdict exchangeVerdict(std::string_view stream, std::span<const std::size_t> cuts) {
  ExchangeScratch scratch(answerEmpty);
  VerdictRecorder recorder;
  Exchange exchange;
  scratch.observe(&recorder);
  std::string pending;
  std::string out;
  std::string refusal;
  std::size_t from = 0;
  auto feedAll = [&] {
    // Requests put off because the output is full come before more input,
    // as the connection driver sends the output and feeds the rest again.
    for (;;) {
      pending.erase(0, exchange.feed(scratch, pending, "[::1]:1", out));
      const bool putOff = out.size() >= http::outputThreshold;
      if (exchange.verdict() == http::Verdict::linger && refusal.empty()) {
        // The refusal is the last response; its status line says why.
        const std::size_t at = out.rfind("HTTP/1.1 ");
        refusal = out.substr(at + 9, out.find('\r', at) - at - 9);
      }
      out.clear();
      if (!putOff || exchange.verdict() != http::Verdict::more) break;
    }
  };
  for (const std::size_t cut : cuts) {
    if (cut <= from || cut > stream.size()) continue;
    pending += stream.substr(from, cut - from);
    from = cut;
    feedAll();
  }
  if (from < stream.size()) {
    pending += stream.substr(from);
    feedAll();
  }
  Verdict verdict = recorder.take();
  if (exchange.verdict() == http::Verdict::linger) {
    verdict.ending = Ending::error;
    verdict.reason = refusal;
  } else if (exchange.verdict() == http::Verdict::more && exchange.inRequest()) {
    verdict.ending = Ending::incomplete;
  }
  return verdict;
}

}  // namespace vorl::framing
