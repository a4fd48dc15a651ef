// HTML escaping. The escaped text holds no < > " or ' at all, each & in it
// begins one of the five character references, and replacing those gives
// back the text.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/property.hpp"
#include "vorl_server/html.hpp"

namespace {

using vorl::fuzz::require;

constexpr std::pair<std::string_view, char> references[] = {
    {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorl::fuzz::asText(data, size);
  const std::string escaped = fmt::format("{}", vorl::html::escaped(text));
  require(escaped.find_first_of("<>\"'") == std::string::npos,
          "no character that must be escaped is left");

  std::string unescaped;
  for (std::string_view rest = escaped; !rest.empty();) {
    if (rest.front() != '&') {
      unescaped += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    const auto* reference = std::find_if(std::begin(references), std::end(references),
                                         [&](const auto& r) { return rest.starts_with(r.first); });
    require(reference != std::end(references), "each & begins a character reference");
    unescaped += reference->second;
    rest.remove_prefix(reference->first.size());
  }
  require(unescaped == text, "replacing the references gives back the text");
  return 0;
}
