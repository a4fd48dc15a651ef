/*
 * Turns a request target into a path and a query in three steps: refuse control characters, cut
 * off scheme and host, then split at the first "?" and decode the path. The query is passed on
 * undecoded, and a bad escape in it is not an error. The views returned stay valid only as long as
 * target and pathBuffer are left unchanged.
 */
#include "vorl_server/http/request_target.hpp"

#include <algorithm>

namespace vorl::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as control characters
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Only text is folded to lower case, so prefix must already be lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return lower == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
         });
}

// The path-and-query part of target, or nothing for a form other than origin
// and absolute form. An absolute target without a path yields an empty one.
std::optional<std::string_view> pathAndQuery(std::string_view target) {
  if (target.starts_with('/')) return target;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoringCase(target, scheme)) {
      const std::string_view afterScheme = target.substr(scheme.size());
      return afterScheme.substr(std::min(afterScheme.find_first_of("/?"), afterScheme.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DecodedTarget> decodeTarget(std::string_view target, std::string& pathBuffer) {
  // Checked before decoding, so an escaped control character such as "%00" passes and ends up in
  // the path.
  if (std::any_of(target.begin(), target.end(), isControl)) return std::nullopt;
  const auto relative = pathAndQuery(target);
  if (!relative) return std::nullopt;

  const auto questionMark = relative->find('?');
  const std::string_view rawPath = relative->substr(0, questionMark);
  const std::string_view rawQuery = questionMark == std::string_view::npos
                                        ? std::string_view()
                                        : relative->substr(questionMark + 1);

  // A path without escapes is its own decoded form: no copy.
  std::size_t escape = rawPath.find('%');
  if (escape == std::string_view::npos) return DecodedTarget{rawPath, rawQuery};
  pathBuffer.clear();
  // Each round copies the text up to the next escape and then the byte it stands for. For "/a%20b"
  // it appends "/a" and a space, moves done to 5, finds no further "%", appends "b" and stops.
  for (std::size_t done = 0;; escape = rawPath.find('%', done)) {
    pathBuffer.append(rawPath.substr(done, escape - done));
    if (escape == std::string_view::npos) break;
    // An escape cut short by the end of the path, as in "/a%2", yields -1 for the absent digit and
    // is refused.
    const int high = escape + 1 < rawPath.size() ? hexValue(rawPath[escape + 1]) : -1;
    const int low = escape + 2 < rawPath.size() ? hexValue(rawPath[escape + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    pathBuffer += static_cast<char>(high * 16 + low);
    done = escape + 3;
  }
  return DecodedTarget{pathBuffer, rawQuery};
}

}  // namespace vorl::http
