#include "vorl_server/request_target.hpp"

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

class RequestTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTarget, DecodesPathAndKeepsQueryRaw) {
  const TargetCase& c = GetParam();
  std::string buffer;
  const auto decoded = vorl::http::decodeTarget(c.target, buffer);
  ASSERT_EQ(decoded.has_value(), c.path.has_value()) << c.target;
  if (!decoded) return;
  EXPECT_EQ(decoded->path, *c.path);
  EXPECT_EQ(decoded->rawQuery, c.rawQuery);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Accepted, RequestTarget,
    testing::Values(TargetCase{"/", "/", ""}, TargetCase{"/api/index", "/api/index", ""},
                    TargetCase{"/api/index?x=1&y=%zz", "/api/index", "x=1&y=%zz"},
                    TargetCase{"/a?", "/a", ""}, TargetCase{"/a?b?c", "/a", "b?c"},
                    TargetCase{"/a%20b", "/a b", ""}, TargetCase{"/%3Cb%3e", "/<b>", ""},
                    TargetCase{"/%2F%2f", "///", ""}, TargetCase{"/%25", "/%", ""},
                    TargetCase{"/%00%0D%0A", "/\0\r\n"sv, ""}, TargetCase{"/a+b", "/a+b", ""},
                    // What real clients leave unencoded is taken as it stands.
                    TargetCase{"/\"<>{}|\\^`", "/\"<>{}|\\^`", ""},
                    TargetCase{"/caf\xc3\xa9", "/caf\xc3\xa9", ""},
                    TargetCase{"http://example.com/a%20b?q", "/a b", "q"},
                    TargetCase{"HTTPS://example.com:443/x", "/x", ""},
                    TargetCase{"http://example.com", "", ""},
                    TargetCase{"http://example.com?q", "", "q"}));

INSTANTIATE_TEST_SUITE_P(
    Rejected, RequestTarget,
    testing::Values(TargetCase{"/%zz", std::nullopt, ""}, TargetCase{"/%", std::nullopt, ""},
                    TargetCase{"/%2", std::nullopt, ""}, TargetCase{"/a%2?x", std::nullopt, ""},
                    TargetCase{"/%g0", std::nullopt, ""}, TargetCase{"/a\x01", std::nullopt, ""},
                    TargetCase{"/a\x7f", std::nullopt, ""}, TargetCase{"/a?b\nc", std::nullopt, ""},
                    TargetCase{"*", std::nullopt, ""}, TargetCase{"api/index", std::nullopt, ""},
                    TargetCase{"ftp://example.com/", std::nullopt, ""},
                    TargetCase{"", std::nullopt, ""}));

}  // namespace
