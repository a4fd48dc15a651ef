// The HTTP/1 exchange fed arbitrary bytes. The first byte chooses how the
// rest is cut into reads. Whatever the cut, the exchange takes no more than
// it is given, and gives the same answers and the same verdict as when fed
// all at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.hpp"
#include "vorl_server/http/exchange.hpp"

namespace {

using vorl::fuzz::require;
using vorl::http::Exchange;
using vorl::http::ExchangeScratch;
using vorl::http::Request;
using vorl::http::ResponseWriter;

const vorl::http::Handler handler = [](const Request& r, ResponseWriter& w) {
  w.print("{} {}", r.method, r.path);
};

// Answers of one exchange to input cut into pieces of pieceSize bytes, with
// the Date headers blanked, since a second may pass between two runs, and
// without interim 100 responses, which only a body still to come calls for.
std::string answer(ExchangeScratch& scratch, std::string_view input, std::size_t pieceSize,
                   Exchange& exchange) {
  std::string out;
  std::string pending;
  for (std::size_t at = 0; at < input.size(); at += pieceSize) {
    pending += input.substr(at, pieceSize);
    const std::size_t used = exchange.feed(scratch, pending, "[::1]:1", out);
    require(used <= pending.size(), "takes no more than it is given");
    pending.erase(0, used);
    // Requests put off for the output's sake come before more input.
    while (!pending.empty() && out.size() >= vorl::http::outputThreshold) {
      const std::size_t more = exchange.feed(scratch, pending, "[::1]:1", out);
      if (more == 0) break;
      pending.erase(0, more);
    }
  }
  const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  for (std::size_t at = 0; (at = out.find(interim, at)) != std::string::npos;) {
    out.erase(at, interim.size());
  }
  for (std::size_t at = 0; (at = out.find("\r\nDate: ", at)) != std::string::npos; at += 8) {
    out.replace(at + 8, 29, 29, '-');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static ExchangeScratch scratch(handler);
  const std::string_view input = vorl::fuzz::asText(data + 1, size - 1);
  const std::size_t pieceSize = data[0] % 16 + 1;

  Exchange whole;
  const std::string all = answer(scratch, input, input.size() + 1, whole);
  Exchange cut;
  const std::string pieces = answer(scratch, input, pieceSize, cut);
  require(all == pieces, "the same answers, however the input is cut");
  require(whole.verdict() == cut.verdict(), "the same verdict, however the input is cut");
  return 0;
}
