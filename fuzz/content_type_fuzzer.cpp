// Content detection. A body is binary exactly when its first 512 bytes hold
// a control character that text does not contain (any below 0x20 but tab,
// line feed, form feed, carriage return and escape); nothing after them
// counts.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/property.hpp"
#include "vorl_server/http/content_type.hpp"

namespace {

bool occursInText(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' ||
         byte == 0x1B;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vorl::fuzz::asText(data, size);
  const std::string_view sniffed = body.substr(0, 512);
  const bool text = std::all_of(sniffed.begin(), sniffed.end(), occursInText);
  vorl::fuzz::require(vorl::http::detectContentType(body) ==
                          (text ? "text/plain; charset=utf-8" : "application/octet-stream"),
                      "text exactly when the first 512 bytes hold no binary control byte");
  return 0;
}
