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

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, IsEscapedHtmlSafe) {
  std::string out;
  vorl::json::appendString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(
        StringCase{"", R"("")"}, StringCase{"Details! Damage Meter", R"("Details! Damage Meter")"},
        StringCase{R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        StringCase{"tab\there\nline\rfeed", R"("tab\there\nline\rfeed")"},
        StringCase{std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                                            "\x7f\""},
        StringCase{"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        StringCase{"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
        // Stray continuation, truncated sequence, overlong "/",
        // surrogate, beyond U+10FFFF: each bad byte is replaced.
        StringCase{"a\x80z", R"("a\ufffdz")"}, StringCase{"\xe2\x82", R"("\ufffd\ufffd")"},
        StringCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
        StringCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}));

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
