/*
 * Checks target decoding against tables of cases run through one helper. A case either gives the
 * decoded path and the untouched query or expects a rejection. Both tables share that helper, so
 * acceptance and rejection are judged alike.
 */
#include "vorl_server/http/request_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

struct TargetCase {
  std::string_view target;
  std::optional<std::string_view> path;  // nothing: the target is rejected
  std::string_view rawQuery;
};

using namespace std::string_view_literals;

void expectDecoded(std::initializer_list<TargetCase> cases) {
  for (const TargetCase& c : cases) {
    std::string buffer;
    const auto decoded = vorl::http::decodeTarget(c.target, buffer);
    // This stops the whole table at the first mismatch, which also keeps c.path from being read
    // below when it is empty. PrintToString makes control bytes visible.
    ASSERT_EQ(decoded.has_value(), c.path.has_value()) << testing::PrintToString(c.target);
    if (!decoded) continue;
    EXPECT_EQ(decoded->path, *c.path) << testing::PrintToString(c.target);
    EXPECT_EQ(decoded->rawQuery, c.rawQuery) << testing::PrintToString(c.target);
  }
}

TEST(RequestTarget, DecodesThePathAndKeepsTheQueryRaw) {
  // Escapes are decoded once, so "/%25" gives "/%". An absolute target without a path gives an
  // empty path, not "/". The sv suffix keeps the zero byte, where a plain literal would end.
  expectDecoded({{"/", "/", ""},
                 {"/api/index", "/api/index", ""},
                 {"/api/index?x=1&y=%zz", "/api/index", "x=1&y=%zz"},
                 {"/a?", "/a", ""},
                 {"/a?b?c", "/a", "b?c"},
                 {"/a%20b", "/a b", ""},
                 {"/%3Cb%3e", "/<b>", ""},
                 {"/%2F%2f", "///", ""},
                 {"/%25", "/%", ""},
                 {"/%00%0D%0A", "/\0\r\n"sv, ""},
                 {"/a+b", "/a+b", ""},
                 // What real clients leave unencoded is taken as it stands.
                 {"/\"<>{}|\\^`", "/\"<>{}|\\^`", ""},
                 {"/caf\xc3\xa9", "/caf\xc3\xa9", ""},
                 {"http://example.com/a%20b?q", "/a b", "q"},
                 {"HTTPS://example.com:443/x", "/x", ""},
                 {"http://example.com", "", ""},
                 {"http://example.com?q", "", "q"}});
}

TEST(RequestTarget, RejectsMalformedTargets) {
  // An escape needs two hex digits before the query starts, so "/a%2?x" fails. Raw control bytes
  // are refused in the query too.
  expectDecoded({{"/%zz", std::nullopt, ""},
                 {"/%", std::nullopt, ""},
                 {"/%2", std::nullopt, ""},
                 {"/a%2?x", std::nullopt, ""},
                 {"/%g0", std::nullopt, ""},
                 {"/a\x01", std::nullopt, ""},
                 {"/a\x7f", std::nullopt, ""},
                 {"/a?b\nc", std::nullopt, ""},
                 {"*", std::nullopt, ""},
                 {"api/index", std::nullopt, ""},
                 {"ftp://example.com/", std::nullopt, ""},
                 {"", std::nullopt, ""}});
}

}  // namespace
