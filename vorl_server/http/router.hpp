// The router: canonical paths, exact routes and subtree routes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorl_server/http/handler.hpp"

namespace vorl::http {

// Writes the canonical form of path to out: "/" for an empty path, repeated
// slashes collapsed, "." and ".." segments resolved (never above the root),
// and a trailing slash kept.
void canonicalizePath(std::string_view path, std::string& out);

// Appends a redirect target: path percent-encoded wherever a byte is not
// allowed as it stands in a URL path, then "?" and rawQuery if there is one.
// No byte of path can end or split the header that carries the result.
void appendRedirectTarget(std::string& out, std::string_view path, std::string_view rawQuery);

class Router {
 public:
  // A pattern ending in "/" matches every path under it, so "/" catches
  // every path; any other pattern matches exactly that path. The longest
  // matching pattern wins.
  void handle(std::string pattern, Handler handler);

  // Redirects a non-canonical path to its canonical form with status 301;
  // otherwise calls the handler whose pattern matches, or answers 404.
  void operator()(const Request& r, ResponseWriter& w) const;

 private:
  const Handler* match(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace vorl::http
