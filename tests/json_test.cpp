#include "vorl_server/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorl_model/addon_index.hpp"

namespace {

struct StringCase {
  std::string_view text;
  std::string_view json;
};

TEST(JsonString, IsEscapedHtmlSafe) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"Details! Damage Meter", R"("Details! Damage Meter")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"tab\there\nline\rfeed", R"("tab\there\nline\rfeed")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                                "\x7f\""},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      // Stray continuation, truncated sequence, overlong "/",
      // surrogate, beyond U+10FFFF: each bad byte is replaced.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}};
  for (const StringCase& c : cases) {
    std::string out;
    vorl::json::appendString(out, c.text);
    EXPECT_EQ(out, c.json) << testing::PrintToString(c.text);
  }
}

TEST(JsonStringArray, IsCompact) {
  const std::string_view texts[] = {"a", "b c", "<"};
  std::string out;
  vorl::json::appendStringArray(out, texts);
  EXPECT_EQ(out, R"(["a","b c","\u003c"])");

  out.clear();
  vorl::json::appendStringArray(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(JsonStringArray, CatalogueIs391BytesWithNoEscape) {
  std::string out;
  vorl::json::appendStringArray(out, vorl::AddonIndex);
  EXPECT_EQ(out.size(), 391U);
  EXPECT_EQ(out.find('\\'), std::string::npos);
  EXPECT_TRUE(out.starts_with(R"(["AtlasLoot","Bartender4",)")) << out;
  EXPECT_TRUE(out.ends_with(R"("VuhDo","KuiNameplates"])")) << out;
}

}  // namespace
