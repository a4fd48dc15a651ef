#include "vorl_server/http/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vorl::http {

void canonicalizePath(std::string_view path, std::string& out) {
  out.clear();
  out += '/';
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out += '/';
    out += segment;
  }
  if (path.ends_with('/') && out.size() > 1) out += '/';
}

void appendRedirectTarget(std::string& out, std::string_view path, std::string_view rawQuery) {
  // RFC 3986 pchar and "/", minus "%" itself, which always starts an escape.
  constexpr std::string_view allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  for (const char c : path) {
    if (allowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
}

void Router::handle(std::string pattern, Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const Handler* Router::match(std::string_view path) const {
  const std::pair<std::string, Handler>* best = nullptr;
  for (const auto& route : routes_) {
    const std::string_view pattern = route.first;
    const bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (matches && (best == nullptr || pattern.size() > best->first.size())) best = &route;
  }
  return best == nullptr ? nullptr : &best->second;
}

void Router::operator()(const Request& r, ResponseWriter& w) const {
  // Handlers run on many threads at once; each keeps its own scratch space.
  thread_local std::string canonical;
  canonicalizePath(r.path, canonical);
  if (canonical != r.path) {
    thread_local std::string location;
    location.clear();
    appendRedirectTarget(location, canonical, r.rawQuery);
    w.setStatus(Status::moved_permanently);
    w.setHeader("Location", location);
    w.write("Moved Permanently\n");
    return;
  }
  if (const Handler* handler = match(r.path)) {
    (*handler)(r, w);
  } else {
    httpError(w, "404 page not found", Status::not_found);
  }
}

}  // namespace vorl::http
