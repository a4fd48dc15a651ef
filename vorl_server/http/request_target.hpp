// Splitting and decoding the target of a request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorl::http {

struct DecodedTarget {
  std::string_view path;      // percent escapes resolved; may hold any byte
  std::string_view rawQuery;  // after the first "?", as received
};

// Decodes an origin-form target ("/path?query") or the path and query of an
// absolute-form one ("http://host/path?query"). The result refers to target,
// and to pathBuffer for a path with escapes, decoded there. Returns nothing
// for a malformed target: another form, a control character, or a "%" in the
// path that is not followed by two hexadecimal digits.
std::optional<DecodedTarget> decodeTarget(std::string_view target, std::string& pathBuffer);

}  // namespace vorl::http
