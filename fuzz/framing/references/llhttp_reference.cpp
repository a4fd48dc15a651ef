// llhttp as a reference, in process, in two views: as strict as it comes,
// and with every leniency the installed version offers switched on.
#include <fmt/format.h>
#include <llhttp.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz/framing/references/callback_recorder.hpp"
#include "fuzz/framing/references/reference.hpp"

namespace vorl::framing {

namespace {

// Runs llhttp over a whole stream and records its callbacks as a verdict, with one parser per
// object that is set up once and reset between streams. The constructor binds the settings, the
// recorder and, for the lenient view, the extra switches; parse relies on all three outlasting the
// reset. Callbacks reach the recorder through the parser's data pointer, and the status llhttp
// returns decides how the verdict ends.
CallbackRecorder& recorderOf(llhttp_t* parser) {
  return *static_cast<CallbackRecorder*>(parser->data);
}

llhttp_settings_t recordingSettings() {
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_message_begin = [](llhttp_t* parser) {
    recorderOf(parser).beginRequest();
    return 0;
  };
  settings.on_url = [](llhttp_t* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendTarget({at, length});
    return 0;
  };
  settings.on_header_field = [](llhttp_t* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendFieldName({at, length});
    return 0;
  };
  settings.on_header_value = [](llhttp_t* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendFieldValue({at, length});
    return 0;
  };
  // Closes each field as its value ends, so the endField calls in completeHead and completeRequest
  // find nothing pending and return.
  settings.on_header_value_complete = [](llhttp_t* parser) {
    recorderOf(parser).endField();
    return 0;
  };
  settings.on_headers_complete = [](llhttp_t* parser) {
    const auto method = static_cast<llhttp_method_t>(llhttp_get_method(parser));
    recorderOf(parser).completeHead(llhttp_method_name(method), llhttp_get_http_major(parser),
                                    llhttp_get_http_minor(parser));
    return 0;
  };
  settings.on_body = [](llhttp_t* parser, const char* at, std::size_t length) {
    recorderOf(parser).appendBody({at, length});
    return 0;
  };
  // The return value is llhttp's way to stop: HPE_PAUSED comes back from llhttp_execute as that
  // status, while another non-zero value would be reported as a callback error and recorded as a
  // refusal. The lenient view stops here too, whatever its switches allow after a close.
  settings.on_message_complete = [](llhttp_t* parser) {
    const bool keepAlive = llhttp_should_keep_alive(parser) != 0;
    recorderOf(parser).completeRequest(keepAlive);
    // What follows a request that closes the connection is never read.
    return keepAlive ? 0 : static_cast<int>(HPE_PAUSED);
  };
  return settings;
}

void makeLenient(llhttp_t& parser) {
  llhttp_set_lenient_headers(&parser, 1);
  llhttp_set_lenient_chunked_length(&parser, 1);
  llhttp_set_lenient_keep_alive(&parser, 1);
  llhttp_set_lenient_transfer_encoding(&parser, 1);
#if LLHTTP_VERSION_MAJOR >= 9
  // How lenient this view is depends on the llhttp it is built against: four switches before
  // version 9, eight at 9.0 and ten from 9.1.
  llhttp_set_lenient_version(&parser, 1);
  llhttp_set_lenient_data_after_close(&parser, 1);
  llhttp_set_lenient_optional_lf_after_cr(&parser, 1);
  llhttp_set_lenient_optional_crlf_after_chunk(&parser, 1);
#endif
#if LLHTTP_VERSION_MAJOR > 9 || (LLHTTP_VERSION_MAJOR == 9 && LLHTTP_VERSION_MINOR >= 1)
  llhttp_set_lenient_optional_cr_before_lf(&parser, 1);
  llhttp_set_lenient_spaces_after_chunk_size(&parser, 1);
#endif
}

class LlhttpReference final : public Reference {
 public:
  explicit LlhttpReference(bool lenient)
      : name_(lenient ? "llhttp-lenient" : "llhttp-strict"), settings_(recordingSettings()) {
    // Init clears the parser, so data and the leniencies must be set after it.
    llhttp_init(&parser_, HTTP_REQUEST, &settings_);
    parser_.data = &recorder_;
    if (lenient) makeLenient(parser_);
  }

  // The parser holds pointers to this object's settings_ and recorder_, which a copy would go on
  // sharing; deleting the copies rules out implicit moves as well.
  LlhttpReference(const LlhttpReference&) = delete;
  LlhttpReference& operator=(const LlhttpReference&) = delete;

  std::string_view name() const override { return name_; }

  Verdict parse(std::string_view stream) override {
    recorder_.reset();
    // Without the reset, a pause or error from the last stream would be returned again at once.
    llhttp_reset(&parser_);  // keeps the settings, the recorder and the leniencies
    const llhttp_errno_t status = llhttp_execute(&parser_, stream.data(), stream.size());
    switch (status) {
      case HPE_OK:
      case HPE_PAUSED:          // after a request that closes the connection
      case HPE_PAUSED_UPGRADE:  // after a request that leaves HTTP/1
        return recorder_.endOfInput();
      default:
        return recorder_.refused(
            fmt::format("{} {}", llhttp_errno_name(status), llhttp_get_error_reason(&parser_)));
    }
  }

 private:
  // Views a string literal, so it stays valid for as long as the program runs.
  std::string_view name_;
  llhttp_settings_t settings_;
  llhttp_t parser_;
  CallbackRecorder recorder_;
};

}  // namespace

std::unique_ptr<Reference> makeLlhttpReference(bool lenient) {
  return std::make_unique<LlhttpReference>(lenient);
}

}  // namespace vorl::framing
