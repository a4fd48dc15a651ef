// The texts the server derives from request paths: the HTML-escaped echo,
// the content type of a body, and the log-safe path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorl_server/html.hpp"
#include "vorl_server/http/content_type.hpp"
#include "vorl_server/logger.hpp"

namespace {

using namespace std::string_view_literals;

TEST(HtmlEscaped, ReplacesEachSpecialCharacterAndKeepsTheRest) {
  // Each input character is replaced once and the result is not scanned again, so "&amp;" becomes
  // "&amp;amp;". Quotes turn into numeric references, and control or non-ASCII bytes pass through
  // unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/api/index", "/api/index"},
      {"/<b>", "/&lt;b&gt;"},
      {"a&b", "a&amp;b"},
      {"'\"", "&#39;&#34;"},
      {"&amp;", "&amp;amp;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"/a b\x01\xc3\xa9", "/a b\x01\xc3\xa9"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(fmt::format("{}", vorl::html::escaped(text)), escaped) << text;
  }
}

TEST(DetectContentType, BinaryDataBytesInTheFirst512BytesMakeOctetStream) {
  constexpr std::string_view text = "text/plain; charset=utf-8";
  constexpr std::string_view binary = "application/octet-stream";
  // "Hello, " is 7 bytes, and 504 more make 511, so a byte appended next is number 512, the last
  // one examined. One extra x moves it to 513.
  const std::string padding(504, 'x');
  // Tab, line feed, form feed, carriage return and escape still count as text, as do 0x7f and
  // above. The binary cases sit at the edges around these exceptions. The NUL case needs the sv
  // suffix, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string_view> cases[] = {
      {"Hello, /", text},
      {"Hello, /\t\n\f\r\x1b end", text},
      {"Hello, /\x7f\xc3\xa9\xff", text},
      {"Hello, /\x01", binary},
      {std::string("Hello, /\0"sv), binary},
      {"Hello, /\x08", binary},
      {"Hello, /\x0b", binary},
      {"Hello, /\x0e", binary},
      {"Hello, /\x1a", binary},
      {"Hello, /\x1c", binary},
      {"Hello, /\x1f", binary},
      {"Hello, " + padding + "\x01", binary},  // byte 512
      {"Hello, " + padding + "x\x01", text},   // byte 513 is not looked at
  };
  for (const auto& [body, type] : cases) {
    EXPECT_EQ(vorl::http::detectContentType(body), type) << body;
  }
}

TEST(ControlsEscaped, WritesControlCharactersAsPercentEscapes) {
  // Escapes use two upper-case hex digits, and 0x7f is included although it counts as text for the
  // content type. A percent sign already in the path stays as it is, as do UTF-8 bytes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/index", "/api/index"},
      {"/a b/%41", "/a b/%41"},
      {"/a\nb", "/a%0Ab"},
      {"/a\r\n2024/01/01 00:00:00 forged", "/a%0D%0A2024/01/01 00:00:00 forged"},
      {"/\0\t\x1f\x7f"sv, "/%00%09%1F%7F"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (const auto& [path, logged] : cases) {
    EXPECT_EQ(fmt::format("{}", vorl::log::controlsEscaped(path)), logged);
  }
}

}  // namespace
