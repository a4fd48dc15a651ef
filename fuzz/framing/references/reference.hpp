// An independent HTTP/1.1 request parser the server's framing is compared
// with. Each reference parses one stream at a time, from a fresh connection
// state, and stays alive between streams so that a run of many is fast.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

class Reference {
 public:
  virtual ~Reference() = default;
  // A short name for reports, e.g. "llhttp-strict".
  virtual std::string_view name() const = 0;
  // What this parser makes of stream, given whole, as a server reading one
  // connection: requests up to the first that ends the connection.
  virtual Verdict parse(std::string_view stream) = 0;
  // Rewrites another side's verdict as this parser hands the same requests
  // on, where it rewrites fields in ways that leave the framing alone, so
  // that only differences in parsing remain. By default fields are handed
  // on as they came.
  virtual void handOn(Verdict&) const {}
};

// Every reference this build has, each a view of its own. h11Worker is the
// path of h11_worker.py.
std::vector<std::unique_ptr<Reference>> makeReferences(const std::string& h11Worker);

// The references one by one. llhttp strict has no leniency switched on,
// lenient every one its version has.
std::unique_ptr<Reference> makeLlhttpReference(bool lenient);
std::unique_ptr<Reference> makeHttpParserReference();
std::unique_ptr<Reference> makeH11Reference(const std::string& workerPath);

}  // namespace vorl::framing
