// Request-target decoding. A target with a control byte, of a form other
// than origin or absolute form, or with a "%" in its path that does not begin
// an escape yields no path; any other target yields its path with every
// escape resolved and its query as received.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/property.hpp"
#include "vorl_server/http/request_target.hpp"

namespace {

using vorl::fuzz::require;

struct RawParts {
  std::string_view path;  // still percent-encoded
  std::string_view query;
};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// The raw path and query of an origin-form target, or of an absolute-form
// one with scheme http or https, whose authority ends at the first "/" or "?".
std::optional<RawParts> split(std::string_view target) {
  std::string_view relative = target;
  if (!target.starts_with('/')) {
    const auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowerCase(target.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string_view afterScheme = target.substr(schemeEnd + 3);
    relative = afterScheme.substr(std::min(afterScheme.find_first_of("/?"), afterScheme.size()));
  }
  const auto questionMark = relative.find('?');
  if (questionMark == std::string_view::npos) return RawParts{relative, {}};
  return RawParts{relative.substr(0, questionMark), relative.substr(questionMark + 1)};
}

// Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view raw) {
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    const std::string_view digits = raw.substr(i + 1, 2);
    unsigned char byte = 0;
    const char* const digitsEnd = digits.data() + digits.size();
    const auto [end, ec] = std::from_chars(digits.data(), digitsEnd, byte, 16);
    if (digits.size() != 2 || ec != std::errc() || end != digitsEnd) return std::nullopt;
    decoded += static_cast<char>(byte);
    i += 2;
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = vorl::fuzz::asText(data, size);
  // Reused from one input to the next, as a connection reuses it from one
  // request to the next.
  static std::string pathBuffer;
  const auto decoded = vorl::http::decodeTarget(target, pathBuffer);

  const auto raw = split(target);
  std::optional<std::string> expectedPath;
  if (raw && std::none_of(target.begin(), target.end(), vorl::fuzz::isControl)) {
    expectedPath = percentDecoded(raw->path);
  }
  if (!expectedPath) {
    require(!decoded, "a control byte, another form or a broken escape yields no path");
    return 0;
  }
  require(decoded.has_value(), "a well-formed target yields a path");
  require(decoded->path == *expectedPath, "the path comes with every escape resolved");
  require(decoded->rawQuery == raw->query, "the query comes as received");
  return 0;
}
