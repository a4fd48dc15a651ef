// HTML escaping of text that is echoed into a page, written straight into a
// fmt output so that no escaped copy is built on the way.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vorl::html {

struct Escaped {
  std::string_view text;
};

// Formats as text with & ' < > " replaced by their character references.
inline Escaped escaped(std::string_view text) {
  return {text};
}

}  // namespace vorl::html

template <>
struct fmt::formatter<vorl::html::Escaped> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }

  template <typename FormatContext>
  auto format(const vorl::html::Escaped& escaped, FormatContext& context) const {
    auto out = context.out();
    std::string_view text = escaped.text;
    while (!text.empty()) {
      const auto special = text.find_first_of("&'<>\"");
      out = std::copy(text.begin(), text.begin() + std::min(special, text.size()), out);
      if (special == std::string_view::npos) break;
      const std::string_view replacement = reference(text[special]);
      out = std::copy(replacement.begin(), replacement.end(), out);
      text.remove_prefix(special + 1);
    }
    return out;
  }

 private:
  static constexpr std::string_view reference(char c) {
    switch (c) {
      case '&':
        return "&amp;";
      case '\'':
        return "&#39;";
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      default:
        return "&#34;";
    }
  }
};
