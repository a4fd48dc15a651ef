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

namespace {

// Whether canonicalizePath leaves path as it is: it starts with "/" and
// holds no empty segment but the last, and no "." or ".." segment. Most
// paths are canonical; this finds it without writing them out again.
bool isCanonicalPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if ((segment.empty() && end != path.size()) || segment == "." || segment == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

void Router::operator()(const Request& r, ResponseWriter& w) const {
  if (!isCanonicalPath(r.path)) {
    // Handlers run on many threads at once; each keeps its own scratch space.
    thread_local std::string canonical;
    thread_local std::string location;
    canonicalizePath(r.path, canonical);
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
