// http-parser as a reference, in process, at its default strictness: the
// most lenient of the references.
#include <fmt/format.h>
#include <http_parser.h>

#include <memory>
#include <string_view>

#include "fuzz/framing/references/callback_recorder.hpp"
#include "fuzz/framing/references/reference.hpp"

namespace vorl::framing {

namespace {

// Feeds a whole stream to http-parser in one call and turns its callbacks into a verdict. The
// callbacks are capture-free lambdas, as C function pointers require, so each finds its recorder
// through the parser's data pointer. For every stream, parse resets the recorder, initialises the
// parser, points data at the recorder and runs it; the parser's error number then chooses between
// endOfInput and refused.
CallbackRecorder& recorderOf(http_parser* parser) {
  return *static_cast<CallbackRecorder*>(parser->data);
}

http_parser_settings recordingSettings() {
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = [](http_parser* parser) {
    recorderOf(parser).beginRequest();
    return 0;
  };
  settings.on_url = [](http_parser* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendTarget({at, length});
    return 0;
  };
  settings.on_header_field = [](http_parser* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendFieldName({at, length});
    return 0;
  };
  settings.on_header_value = [](http_parser* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendFieldValue({at, length});
    return 0;
  };
  // Returning 0 lets the parser read the body by its own framing; 1 would tell it to expect none.
  settings.on_headers_complete = [](http_parser* parser) {
    const auto method = static_cast<http_method>(parser->method);
    recorderOf(parser).completeHead(http_method_str(method), parser->http_major,
                                    parser->http_minor);
    return 0;
  };
  settings.on_body = [](http_parser* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendBody({at, length});
    return 0;
  };
  // A pause set here comes after completeRequest, so no request is open and the ending is clean
  // even if bytes follow. An upgrade stops the reading even where keepAlive was recorded as true.
  settings.on_message_complete = [](http_parser* parser) {
    const bool keepAlive = http_should_keep_alive(parser) != 0;
    recorderOf(parser).completeRequest(keepAlive);
    // What follows a request that closes the connection, or that leaves
    // HTTP/1, is never read.
    if (!keepAlive || parser->upgrade) http_parser_pause(parser, 1);
    return 0;
  };
  return settings;
}

class HttpParserReference final : public Reference {
 public:
  HttpParserReference() : settings_(recordingSettings()) {}

  HttpParserReference(const HttpParserReference&) = delete;
  HttpParserReference& operator=(const HttpParserReference&) = delete;

  std::string_view name() const override { return "http-parser"; }

  Verdict parse(std::string_view stream) override {
    recorder_.reset();
    // Also clears the pause or error the last stream left, which would otherwise stop this one at
    // its start.
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = &recorder_;
    http_parser_execute(&parser_, &settings_, stream.data(), stream.size());
    const auto status = static_cast<http_errno>(parser_.http_errno);
    // HPE_OK says only that the bytes ran out: with Content-Length: 5 and three body bytes no
    // message completes, so endOfInput reports incomplete.
    if (status == HPE_OK || status == HPE_PAUSED) return recorder_.endOfInput();
    return recorder_.refused(
        fmt::format("{} {}", http_errno_name(status), http_errno_description(status)));
  }

 private:
  http_parser_settings settings_;
  http_parser parser_;
  CallbackRecorder recorder_;
};

}  // namespace

std::unique_ptr<Reference> makeHttpParserReference() {
  return std::make_unique<HttpParserReference>();
}

}  // namespace vorl::framing
