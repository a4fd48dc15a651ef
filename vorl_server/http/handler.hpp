// The calling form shared by handlers, the router and middleware: a request
// in, a response writer in. The writer keeps its storage between requests
// of a connection, so answering allocates nothing once it has warmed up.
#pragma once

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorl_server/http/net.hpp"

namespace vorl::http {

using Status = beast::http::status;

struct Request {
  std::string_view method;    // as received, e.g. "GET"
  std::string_view path;      // percent-decoded, without the query
  std::string_view rawQuery;  // as received, without the "?"
  std::string_view peer;      // "127.0.0.1:port" or "[::1]:port"
};

struct Header {
  std::string name;
  std::string value;
};

class ResponseWriter {
 public:
  // Content-Length, Date and Connection are the HTTP layer's to write; a
  // body without Content-Type is labelled by detectContentType.
  void setHeader(std::string_view name, std::string_view value);
  void setStatus(Status status) { status_ = status; }
  void write(std::string_view bytes) { body_.append(bytes); }

  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(body_), format, std::forward<Args>(args)...);
  }

  // Drops the body written so far, for a response that replaces it.
  void clearBody() { body_.clear(); }

  Status status() const { return status_; }
  std::span<const Header> headers() const { return {headers_.data(), headerCount_}; }
  std::string_view header(std::string_view name) const;
  std::string_view body() const { return body_; }

  // Makes the writer a fresh 200 response with no headers and no body.
  void reset();

 private:
  Header* find(std::string_view name);

  Status status_ = Status::ok;
  // Only the first headerCount_ entries are in use; the rest keep their
  // capacity for later responses.
  std::vector<Header> headers_;
  std::size_t headerCount_ = 0;
  std::string body_;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Replaces the response with a plain-text error: status, the text and a line
// feed as the body, and a content type no client may second-guess.
void httpError(ResponseWriter& w, std::string_view text, Status status);

}  // namespace vorl::http
