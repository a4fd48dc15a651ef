// Escaping a peer's path for the log. No control byte is left, so the path
// can neither end its line nor start a forged one; each control byte becomes
// "%" and its value in two upper-case hexadecimal digits, and every other
// byte stays as it is.
//
// A "%" of the path itself is not escaped, so "%0A" in the log may stand for
// those three characters or for a line feed: the path is logged as the
// request gave it, only without the bytes that could break the line.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.hpp"
#include "vorl_server/logger.hpp"

namespace {

using vorl::fuzz::require;

bool isUpperHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = vorl::fuzz::asText(data, size);
  const std::string escaped = fmt::format("{}", vorl::log::controlsEscaped(path));
  require(std::none_of(escaped.begin(), escaped.end(), vorl::fuzz::isControl),
          "no control byte is left");

  // Read back knowing which bytes of the path were controls.
  std::string_view rest = escaped;
  for (const char c : path) {
    if (!vorl::fuzz::isControl(c)) {
      require(rest.starts_with(c), "a byte other than a control stays as it is");
      rest.remove_prefix(1);
      continue;
    }
    require(
        rest.size() >= 3 && rest[0] == '%' && isUpperHexDigit(rest[1]) && isUpperHexDigit(rest[2]),
        "a control byte becomes %XX");
    unsigned char value = 0;
    std::from_chars(rest.data() + 1, rest.data() + 3, value, 16);
    require(value == static_cast<unsigned char>(c), "the escape gives back the control byte");
    rest.remove_prefix(3);
  }
  require(rest.empty(), "nothing is added");
  return 0;
}
