/*
 * Builds a response in storage that is reused: headers_ only grows, headerCount_ marks how many
 * entries belong to the current response, and lookups ignore case and stop at that count.
 */
#include "vorl_server/http/handler.hpp"

#include <boost/beast/core/string.hpp>

namespace vorl::http {

Header* ResponseWriter::find(std::string_view name) {
  for (std::size_t i = 0; i < headerCount_; ++i) {
    if (beast::iequals(headers_[i].name, name)) return &headers_[i];
  }
  return nullptr;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  Header* header = find(name);
  if (header == nullptr) {
    // An entry past headerCount_ is left from an earlier response; taking it over lets its strings
    // keep their capacity.
    if (headerCount_ == headers_.size()) headers_.emplace_back();
    header = &headers_[headerCount_++];
    header->name.assign(name);
  }
  // Setting a name again replaces the value but keeps the spelling first given.
  header->value.assign(value);
}

std::string_view ResponseWriter::header(std::string_view name) const {
  for (const Header& header : headers()) {
    if (beast::iequals(header.name, name)) return header.value;
  }
  return {};
}

void ResponseWriter::reset() {
  status_ = Status::ok;
  headerCount_ = 0;
  body_.clear();
}

void httpError(ResponseWriter& w, std::string_view text, Status status) {
  w.setStatus(status);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.clearBody();
  w.print("{}\n", text);
}

}  // namespace vorl::http
