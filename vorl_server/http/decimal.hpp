// Numbers written in decimal digits, as environment variables and
// addresses carry them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vorl::http {

// The number that digits spell, when they spell one of that type and
// nothing else.
template <typename Number>
std::optional<Number> parseDecimal(std::string_view digits) {
  Number number{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace vorl::http
