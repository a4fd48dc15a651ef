// Routing a request target. The canonical path agrees with a plain segment
// stack and is a fixed point. A canonical path reaches its handler as it is;
// any other is redirected, and the Location can neither end nor split its
// header, stays on this host, and leads to the canonical path and the same
// query with no further redirect.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.hpp"
#include "vorl_server/http/handler.hpp"
#include "vorl_server/http/request_target.hpp"
#include "vorl_server/http/router.hpp"

namespace {

using vorl::fuzz::require;
using vorl::http::Request;
using vorl::http::ResponseWriter;
using vorl::http::Status;

// The HTTP parser turns away a request line whose target holds any other
// byte, so no other target is ever decoded.
bool mayStandInTarget(char c) {
  return c != ' ' && !vorl::fuzz::isControl(c);
}

// A byte that would end a header line, split it or cut its value short.
bool mayEndHeader(char c) {
  return c == ' ' || vorl::fuzz::isControl(c);
}

std::string referenceCanonical(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
  }
  std::string canonical;
  for (const std::string_view segment : segments) (canonical += '/') += segment;
  if (canonical.empty() || path.ends_with('/')) canonical += '/';
  return canonical;
}

// The path the last handler was called with.
std::string handledPath;

const vorl::http::Router& router() {
  static const vorl::http::Router routes = [] {
    vorl::http::Router made;
    const auto record = [](const Request& r, ResponseWriter&) { handledPath = r.path; };
    made.handle("/", record);
    made.handle("/api/index", record);
    return made;
  }();
  return routes;
}

Status route(std::string_view path, std::string_view rawQuery, ResponseWriter& response) {
  handledPath = "(no handler)";
  response.reset();
  router()(Request{"GET", path, rawQuery, "127.0.0.1:1"}, response);
  return response.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = vorl::fuzz::asText(data, size);
  if (!std::all_of(target.begin(), target.end(), mayStandInTarget)) return 0;
  std::string pathBuffer;
  const auto decoded = vorl::http::decodeTarget(target, pathBuffer);
  if (!decoded) return 0;

  std::string canonical;
  vorl::http::canonicalizePath(decoded->path, canonical);
  require(canonical == referenceCanonical(decoded->path), "canonical as a segment stack has it");
  std::string again;
  vorl::http::canonicalizePath(canonical, again);
  require(again == canonical, "a canonical path is a fixed point");

  ResponseWriter response;
  const Status status = route(decoded->path, decoded->rawQuery, response);
  if (canonical == decoded->path) {
    require(status == Status::ok && handledPath == canonical,
            "a canonical path reaches its handler as it is");
    return 0;
  }
  require(status == Status::moved_permanently, "a path that is not canonical is redirected");
  require(handledPath == "(no handler)", "no handler runs for a redirected path");

  const std::string location(response.header("Location"));
  require(std::none_of(location.begin(), location.end(), mayEndHeader),
          "no byte of the Location can end or split its header");
  require(location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"),
          "the Location stays on this host");
  std::string followedBuffer;
  const auto followed = vorl::http::decodeTarget(location, followedBuffer);
  require(followed && followed->path == canonical && followed->rawQuery == decoded->rawQuery,
          "the Location decodes to the canonical path and the same query");
  require(route(followed->path, followed->rawQuery, response) == Status::ok,
          "following a redirect leads to no other");
  return 0;
}
