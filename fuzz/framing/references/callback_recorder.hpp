// Builds a verdict from the callbacks of a C parser that hands on a request
// in pieces (llhttp, http-parser), so that both references record requests,
// fields and endings the same way and differ only where their parsers do.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "fuzz/framing/verdict.hpp"

namespace vorl::framing {

class CallbackRecorder {
 public:
  // Forgets the previous stream.
  void reset() {
    verdict_ = {};
    inRequest_ = false;
  }

  void beginRequest() {
    request_ = {};
    inRequest_ = true;
    inTrailers_ = false;
    name_.clear();
    value_.clear();
    inValue_ = false;
  }

  void appendTarget(std::string_view piece) { request_.target += piece; }

  // A name piece after a value starts the next field: http-parser marks the
  // end of a field no other way.
  void appendFieldName(std::string_view piece) {
    if (inValue_) endField();
    name_ += piece;
  }

  void appendFieldValue(std::string_view piece) {
    inValue_ = true;
    value_ += piece;
  }

  void endField() {
    if (name_.empty() && !inValue_) return;
    addField(inTrailers_ ? request_.trailers : request_.fields, name_, value_);
    name_.clear();
    value_.clear();
    inValue_ = false;
  }

  // The head is complete; fields from now on are trailers.
  void completeHead(std::string_view method, int major, int minor) {
    endField();
    request_.method = method;
    request_.version = major * 10 + minor;
    inTrailers_ = true;
  }

  void appendBody(std::string_view piece) { request_.body += piece; }

  void completeRequest(bool keepAlive) {
    endField();
    request_.keepAlive = keepAlive;
    verdict_.requests.push_back(std::move(request_));
    inRequest_ = false;
  }

  // The parser took every byte given, or stopped after a request that ends
  // the connection.
  Verdict endOfInput() {
    verdict_.ending = inRequest_ ? Ending::incomplete : Ending::clean;
    return std::move(verdict_);
  }

  // The parser refused the stream.
  Verdict refused(std::string reason) {
    verdict_.ending = Ending::error;
    verdict_.reason = std::move(reason);
    return std::move(verdict_);
  }

 private:
  Verdict verdict_;
  ParsedRequest request_;
  std::string name_;
  std::string value_;
  bool inRequest_ = false;
  bool inTrailers_ = false;
  bool inValue_ = false;
};

}  // namespace vorl::framing
