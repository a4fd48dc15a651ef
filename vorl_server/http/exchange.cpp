#include "vorl_server/http/exchange.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "vorl_server/http/content_type.hpp"
#include "vorl_server/http/request_target.hpp"
#include "vorl_server/timing.hpp"

namespace vorl::http {

namespace bhttp = beast::http;

namespace {

struct Framing {
  bool omitBody;           // a HEAD request: the head declares the body it leaves out
  bool keepAlive;          // false: the connection closes after this response
  bool announceKeepAlive;  // an HTTP/1.0 peer needs to be told
};

// Which bytes are letters, digits or one of others.
constexpr std::array<bool, 256> alphanumericAnd(std::string_view others) {
  std::array<bool, 256> table{};
  for (const std::string_view chars :
       {std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), others}) {
    for (const char c : chars) table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}

// A tchar: what a method or a field name is made of.
bool isTokenChar(char c) {
  static constexpr auto allowed = alphanumericAnd("!#$%&'*+-.^_`|~");
  return allowed[static_cast<unsigned char>(c)];
}

void appendNumber(std::string& out, std::size_t number) {
  std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits;
  const auto [end, ec] = std::to_chars(digits.begin(), digits.end(), number);
  out.append(digits.data(), end);
}

// Appends the response that w holds, as HTTP/1.1, to out: the handler's
// headers, a detected Content-Type when it named none, Date, Content-Length
// and the connection's fate. Plain appends: this runs for every answer.
void appendResponse(std::string& out, const ResponseWriter& w, Framing framing) {
  const std::string_view body = w.body();
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<unsigned>(w.status()));
  out += ' ';
  out += std::string_view(bhttp::obsolete_reason(w.status()));
  out += "\r\n";
  for (const Header& header : w.headers()) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  if (!body.empty() && w.header("Content-Type").empty()) {
    out += "Content-Type: ";
    out += detectContentType(body);
    out += "\r\n";
  }
  out += "Date: ";
  out += timing::currentSecond().httpDateText();
  out += "\r\nContent-Length: ";
  appendNumber(out, body.size());
  out += "\r\n";
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (framing.announceKeepAlive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!framing.omitBody) out += body;
}

}  // namespace

// What the server keeps of a request head.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  bool expectsContinue = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
  bool unknownCoding = false;   // a transfer coding other than chunked
  bool invalidCodings = false;  // a Transfer-Encoding that is not a list of codings
  int hostFields = 0;
  bool invalidHost = false;
  bool continueSent = false;  // "100 Continue" has gone out for this request
};

// Keeps only the request line and the few fields the server acts on; the
// other fields go by unstored and the body is discarded as it arrives, so a
// request of any size needs no more memory than its head.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestObserver* observer) : observer_(observer) {
    header_limit(headLimit);
    body_limit(boost::none);
    eager(false);  // stop after the head, so that its size is known
  }
  RequestParser(RequestParser&&) = default;

  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }

  // Why the request was refused, once parsing failed.
  Status rejection() const { return rejection_; }

  // Parses what it can of input, the head first, and returns how much it
  // took. need_more means the request is not complete yet; the parser keeps
  // what it took, and the caller what it left (the head, until it has all
  // arrived; then part of a line).
  std::size_t parse(std::string_view input, beast::error_code& ec) {
    std::size_t used = 0;
    if (!is_header_done()) {
      if (!methodRead(input)) {
        ec = bhttp::error::bad_method;
        return 0;
      }
      // The head goes to the base parser whole, so that a fault in it is
      // found at the same point however its bytes arrive: given part of a
      // head, the base parser reads into it on its first call only. The
      // search goes on from where the last one stopped.
      const std::size_t end = headEnd(input, headScanned_ >= 3 ? headScanned_ - 3 : 0);
      if (end == std::string_view::npos) {
        headScanned_ = input.size();
        ec = input.size() >= headLimit ? bhttp::error::header_limit : bhttp::error::need_more;
      } else if (end > headLimit) {
        ec = bhttp::error::header_limit;
      } else {
        used = put(net::buffer(input.data(), end), ec);
        // A whole head the base parser still waits on ends its lines
        // otherwise than in CRLF.
        if (ec == bhttp::error::need_more) ec = bhttp::error::bad_line_ending;
      }
      if (ec == bhttp::error::header_limit) rejection_ = Status::request_header_fields_too_large;
      if (ec || is_done()) return used;
      eager(true);
      input.remove_prefix(used);
    }
    while (!ec && !is_done() && !input.empty()) {
      const std::size_t taken = put(net::buffer(input.data(), input.size()), ec);
      used += taken;
      input.remove_prefix(taken);
    }
    if (!ec && !is_done()) ec = bhttp::error::need_more;
    return used;
  }

  // Whether input, the start of a head, can still begin with a method: a
  // peer speaking another protocol is refused as soon as its first bytes
  // show it, not only once its head would have ended.
  bool methodRead(std::string_view input) {
    for (; !methodEnded_ && methodScanned_ < input.size(); ++methodScanned_) {
      const char c = input[methodScanned_];
      if (c == ' ' && methodScanned_ > 0) {
        methodEnded_ = true;
      } else if (!isTokenChar(c)) {
        return false;
      }
    }
    return true;
  }

  // Where the head that input begins with ends: after its empty line, its
  // lines ended by CRLF or (to be refused) by a bare LF. npos while it has
  // not all arrived.
  static std::size_t headEnd(std::string_view input, std::size_t from) {
    for (std::size_t lf = input.find('\n', from); lf != std::string_view::npos;
         lf = input.find('\n', lf + 1)) {
      const std::string_view next = input.substr(lf + 1, 2);
      if (next.starts_with('\n')) return lf + 2;
      if (next == "\r\n") return lf + 3;
    }
    return std::string_view::npos;
  }

  // Whether the head has not all arrived yet.
  bool inHead() const { return !is_header_done(); }

  // Whether the connection stays open after this request. HTTP/1.0 has no
  // transfer codings, so others on the path may end such a body elsewhere:
  // the request is answered and nothing after it is read.
  bool keepsConnection() const {
    return keep_alive() && !(head_.version == 10 && head_.hasTransferEncoding);
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
    if (observer_) observer_->requestLine(head_.method, head_.target, version);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view spelled, beast::string_view value,
                     beast::error_code&) override {
    if (observer_) observer_->field(spelled, value, is_header_done());
    switch (name) {
      case bhttp::field::expect:
        head_.expectsContinue = beast::iequals(value, "100-continue");
        break;
      case bhttp::field::content_length:
        head_.hasContentLength = true;
        break;
      case bhttp::field::transfer_encoding:
        head_.hasTransferEncoding = true;
        // A value that is not a list of codings, such as one that obs-fold
        // joined with the next line, may still end in a token the base
        // parser takes for chunked.
        head_.invalidCodings |= !bhttp::validate_list(bhttp::opt_token_list(value));
        for (const auto coding : bhttp::token_list(value)) {
          head_.unknownCoding |= !beast::iequals(coding, "chunked");
        }
        break;
      case bhttp::field::host:
        ++head_.hostFields;
        head_.invalidHost |= !isValidHost({value.data(), value.size()});
        break;
      default:
        break;
    }
  }

  void on_header_impl(beast::error_code& ec) override {
    const RequestHead& h = head_;
    if (h.invalidCodings) {
      ec = bhttp::error::bad_transfer_encoding;
    } else if (h.hasTransferEncoding && !h.hasContentLength && h.unknownCoding) {
      // A coding the server cannot undo; its body's end cannot be found.
      rejection_ = Status::not_implemented;
      ec = bhttp::error::bad_transfer_encoding;
    } else if (h.hasTransferEncoding && (h.hasContentLength || !chunked())) {
      // A body framed both ways has no length both ends agree on: reading on
      // would let requests be smuggled.
      ec = bhttp::error::bad_transfer_encoding;
    } else if (h.hostFields > 1 || h.invalidHost || (h.version >= 11 && h.hostFields == 0)) {
      ec = bhttp::error::bad_field;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    if (observer_) observer_->body(body);
    return body.size();
  }

  // The base parser lets a bare LF or other control characters through in
  // a chunk's extensions; a peer that ends the chunk's line at that LF
  // would read the chunk's data elsewhere.
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    for (const char c : extensions) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        ec = bhttp::error::bad_chunk_extension;
      }
    }
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    if (observer_) observer_->body(body);
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  RequestObserver* observer_;
  RequestHead head_;
  std::size_t headScanned_ = 0;    // bytes of the head searched for its end so far
  std::size_t methodScanned_ = 0;  // bytes of the method checked so far
  bool methodEnded_ = false;
  Status rejection_ = Status::bad_request;
};

struct ExchangeScratch::Buffers {
  std::optional<RequestParser> parser;
  std::string path;
  ResponseWriter response;
};

ExchangeScratch::ExchangeScratch(const Handler& handler)
    : handler_(handler), buffers_(std::make_unique<Buffers>()) {}

ExchangeScratch::~ExchangeScratch() = default;

Exchange::Exchange() = default;

bool Exchange::inHead() const {
  return parser_ && parser_->inHead();
}

Exchange::~Exchange() = default;
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;

std::size_t Exchange::feed(ExchangeScratch& scratch, std::string_view input, std::string_view peer,
                           std::string& out) {
  ExchangeScratch::Buffers& buffers = *scratch.buffers_;
  const std::size_t size = input.size();
  while (verdict_ == Verdict::more && out.size() < outputThreshold) {
    if (!parser_) {
      // An empty line before a request, as old clients send after a body,
      // is not a request of its own.
      while (input.starts_with("\r\n")) input.remove_prefix(2);
      if (input.empty() || input == "\r") break;
      buffers.parser.emplace(scratch.observer_);
    }
    RequestParser& parser = parser_ ? *parser_ : *buffers.parser;

    beast::error_code ec;
    input.remove_prefix(parser.parse(input, ec));
    if (ec == bhttp::error::need_more) {
      RequestHead& head = parser.head();
      if (parser.is_header_done() && head.expectsContinue && head.version == 11 &&
          !head.continueSent) {
        out += "HTTP/1.1 100 Continue\r\n\r\n";
        head.continueSent = true;
      }
      // The request goes on in a later feed: it becomes this exchange's
      // own, so that the scratch parser serves others meanwhile.
      if (!parser_) parser_ = std::make_unique<RequestParser>(std::move(*buffers.parser));
      break;
    }
    // Checked before is_done: a head refused in on_header_impl is done too.
    if (ec) {
      reject(scratch, parser.rejection(), out);
    } else {
      respond(scratch, parser, peer, out);
    }
    parser_.reset();
  }
  return size - input.size();
}

void Exchange::finish() {
  if (verdict_ == Verdict::more) verdict_ = Verdict::close;
}

void Exchange::respond(ExchangeScratch& scratch, RequestParser& parser, std::string_view peer,
                       std::string& out) {
  ExchangeScratch::Buffers& buffers = *scratch.buffers_;
  const RequestHead& head = parser.head();
  const auto target = decodeTarget(head.target, buffers.path);
  if (!target) return reject(scratch, Status::bad_request, out);

  const bool keepAlive = parser.keepsConnection();
  if (scratch.observer_) scratch.observer_->answered(keepAlive);
  ResponseWriter& response = buffers.response;
  response.reset();
  scratch.handler_(Request{head.method, target->path, target->rawQuery, peer}, response);
  appendResponse(out, response,
                 {.omitBody = head.method == "HEAD",
                  .keepAlive = keepAlive,
                  .announceKeepAlive = head.version == 10});
  if (!keepAlive) verdict_ = Verdict::close;
}

// Answers a malformed request, after the responses before it. The connection
// ends, since after a framing error the next request cannot be found, and it
// lingers, since the peer may still be sending.
void Exchange::reject(ExchangeScratch& scratch, Status status, std::string& out) {
  ResponseWriter& response = scratch.buffers_->response;
  response.reset();
  httpError(response,
            fmt::format("{} {}", static_cast<unsigned>(status),
                        std::string_view(bhttp::obsolete_reason(status))),
            status);
  appendResponse(out, response,
                 {.omitBody = false, .keepAlive = false, .announceKeepAlive = false});
  verdict_ = Verdict::linger;
}

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreservedOrSubDelim(char c) {
  static constexpr auto allowed = alphanumericAnd("-._~!$&'()*+,;=");
  return allowed[static_cast<unsigned char>(c)];
}

// A registered name or IPv4 address: unreserved characters, sub-delimiters
// and percent escapes.
bool isRegisteredName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isUnreservedOrSubDelim(name[i])) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address, or a future form "v1.x".
bool isIpLiteral(std::string_view inside) {
  if (inside.starts_with('v') || inside.starts_with('V')) {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (const char c : inside.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    for (const char c : inside.substr(dot + 1)) {
      if (c != ':' && !isUnreservedOrSubDelim(c)) return false;
    }
    return true;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inside.size() >= sizeof text) return false;
  inside.copy(text, inside.size());
  in6_addr address;
  return inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

bool isValidHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    host = {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return isRegisteredName(host);
}

}  // namespace vorl::http
