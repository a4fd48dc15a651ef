/*
 * Covers the router from its path helpers up to whole requests. Canonicalizing and redirect
 * encoding are checked alone with tables, then requests are passed straight to a router and the
 * filled ResponseWriter is inspected, with no socket involved. A path that is not canonical has to
 * be answered with a redirect before a route is chosen; a canonical one goes to an exact route,
 * the longest subtree or the not-found answer.
 */
#include "vorl_server/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vorl::http::Request;
using vorl::http::ResponseWriter;
using vorl::http::Status;
using namespace std::string_view_literals;

struct PathCase {
  std::string_view path;
  std::string_view canonical;
};

TEST(CanonicalPath, CollapsesSlashesAndResolvesDots) {
  // In "/a/../..//" the first ".." drops "a", the second has nothing left to drop, and "/"
  // remains. A slash at the end survives, so "/a/b/../" gives "/a/" but "/a/b/.." gives "/a".
  // Names such as "..b" and "..." are ordinary segments.
  const PathCase cases[] = {{"", "/"},
                            {"/", "/"},
                            {"/api/index", "/api/index"},
                            {"/api/index/", "/api/index/"},
                            {"//api/index", "/api/index"},
                            {"/a//b///c", "/a/b/c"},
                            {"/x/../api/index", "/api/index"},
                            {"/a/./b", "/a/b"},
                            {"/a/.", "/a"},
                            {"/a/./", "/a/"},
                            {"/a/b/..", "/a"},
                            {"/a/b/../", "/a/"},
                            {"/..", "/"},
                            {"/../../a", "/a"},
                            {"/a/../..//", "/"},
                            {"//", "/"},
                            {"/.a/..b/...", "/.a/..b/..."},
                            {"a/b", "/a/b"},
                            {"/a b/\0/c"sv, "/a b/\0/c"sv}};
  for (const PathCase& c : cases) {
    // Starting with text in the string shows that the result replaces it and is not appended.
    std::string out = "left over";
    vorl::http::canonicalizePath(c.path, out);
    EXPECT_EQ(out, c.canonical) << testing::PrintToString(c.path);
  }
}

struct RedirectCase {
  std::string_view path;
  std::string_view rawQuery;
  std::string_view location;
};

TEST(RedirectTarget, EncodesWhatCouldBreakAHeader) {
  // Carriage return and line feed become %0D%0A, so a decoded path cannot begin a header line of
  // its own. The query is copied as it came: "%20" stays and does not turn into "%2520". An empty
  // query adds no question mark.
  const RedirectCase cases[] = {{"/api/index", "", "/api/index"},
                                {"/a/b", "q=1", "/a/b?q=1"},
                                {"/a b", "", "/a%20b"},
                                {"/a\r\nSet-Cookie: x", "", "/a%0D%0ASet-Cookie:%20x"},
                                {"/\0"sv, "", "/%00"},
                                {"/100%", "", "/100%25"},
                                {"/<\"'>?#", "", "/%3C%22'%3E%3F%23"},
                                {"/caf\xc3\xa9", "", "/caf%C3%A9"},
                                {"/-._~!$&()*+,;=:@", "a=%20&b", "/-._~!$&()*+,;=:@?a=%20&b"}};
  for (const RedirectCase& c : cases) {
    std::string out;
    vorl::http::appendRedirectTarget(out, c.path, c.rawQuery);
    EXPECT_EQ(out, c.location) << testing::PrintToString(c.path);
  }
}

// A router with an exact route and a catch-all, each answering with its name.
class Routing : public testing::Test {
 protected:
  void SetUp() override {
    // Echoing the path shows which path reached the handler as well as which handler ran.
    router_.handle("/",
                   [](const Request& r, ResponseWriter& w) { w.print("catch-all {}", r.path); });
    router_.handle("/api/index", [](const Request&, ResponseWriter& w) { w.write("index"); });
  }

  ResponseWriter route(std::string_view path, std::string_view rawQuery = "") {
    ResponseWriter w;
    router_(Request{"GET", path, rawQuery, "127.0.0.1:1"}, w);
    return w;
  }

  vorl::http::Router router_;
};

TEST_F(Routing, ExactRouteWinsOnlyForItsExactPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/index", "index"},
      {"/", "catch-all /"},
      {"/api/index/", "catch-all /api/index/"},
      {"/API/INDEX", "catch-all /API/INDEX"},
      {"/api/indexes", "catch-all /api/indexes"},
      {"/api", "catch-all /api"},
  };
  for (const auto& [path, body] : cases) {
    const ResponseWriter w = route(path);
    EXPECT_EQ(w.status(), Status::ok) << path;
    EXPECT_EQ(w.body(), body) << path;
  }
}

TEST_F(Routing, NonCanonicalPathIsRedirectedWithoutRunningAHandler) {
  // The path becomes "/a/b" and the query is joined on again. The catch-all would match this path,
  // so its missing text shows that no handler ran.
  const ResponseWriter w = route("/a/./b", "q=1");
  EXPECT_EQ(w.status(), Status::moved_permanently);
  EXPECT_EQ(w.header("Location"), "/a/b?q=1");
  EXPECT_EQ(w.body().find("catch-all"), std::string_view::npos);
}

TEST(Router, AnswersNotFoundWhenNoPatternMatches) {
  // There is no "/" pattern here, since it would take every path and hide the not-found answer.
  vorl::http::Router router;
  router.handle("/only", [](const Request&, ResponseWriter& w) { w.write("only"); });
  ResponseWriter w;
  router(Request{"GET", "/other", "", "127.0.0.1:1"}, w);
  EXPECT_EQ(w.status(), Status::not_found);
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Router, LongestSubtreePatternWins) {
  vorl::http::Router router;
  router.handle("/", [](const Request&, ResponseWriter& w) { w.write("root"); });
  router.handle("/static/", [](const Request&, ResponseWriter& w) { w.write("static"); });
  // Both patterns match "/static/a/b", and the shorter was added first, so a first-match search
  // would fail here. "/staticx" lacks the slash and falls to the root.
  for (const auto& [path, body] :
       {std::pair{"/static/a/b", "static"}, {"/static/", "static"}, {"/staticx", "root"}}) {
    ResponseWriter w;
    router(Request{"GET", path, "", "127.0.0.1:1"}, w);
    EXPECT_EQ(w.body(), body) << path;
  }
}

}  // namespace
