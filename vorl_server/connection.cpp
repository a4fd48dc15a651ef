#include "vorl_server/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include "vorl_server/content_type.hpp"
#include "vorl_server/request_target.hpp"
#include "vorl_server/timing.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;
namespace bhttp = beast::http;

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

// Read size: small enough that an idle connection costs little, large enough
// for any ordinary request head.
constexpr std::size_t readSize = 4096;
constexpr std::uint32_t headerLimit = 64 * 1024;
// Pipelined responses are sent together, but not beyond this many bytes.
constexpr std::size_t flushThreshold = 64 * 1024;
// How long a closing connection waits for its peer to close too.
constexpr std::chrono::seconds lingerTime{2};

// What the server keeps of a request head. Lives as long as the connection,
// so its strings keep their capacity from one request to the next.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  bool expectsContinue = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
};

// Keeps only the request line and the few fields the server acts on; the
// other fields go by unstored and the body is discarded as it arrives, so a
// request of any size needs no more memory than its head.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {
    head_.expectsContinue = false;
    head_.hasContentLength = false;
    head_.hasTransferEncoding = false;
    header_limit(headerLimit);
    body_limit(boost::none);
    eager(true);
  }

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
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    switch (name) {
      case bhttp::field::expect:
        head_.expectsContinue = beast::iequals(value, "100-continue");
        break;
      case bhttp::field::content_length:
        head_.hasContentLength = true;
        break;
      case bhttp::field::transfer_encoding:
        head_.hasTransferEncoding = true;
        break;
      default:
        break;
    }
  }

  void on_header_impl(beast::error_code& ec) override {
    // A body framed both ways, or by a coding other than chunked, has no
    // length both ends agree on: reading on would let requests be smuggled.
    if (head_.hasTransferEncoding && (head_.hasContentLength || !chunked())) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
};

struct Framing {
  bool omitBody;           // a HEAD request: the head declares the body it leaves out
  bool keepAlive;          // false: the connection closes after this response
  bool announceKeepAlive;  // an HTTP/1.0 peer needs to be told
};

void appendResponse(std::string& out, const ResponseWriter& response, Framing framing) {
  const std::string_view body = response.body();
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "HTTP/1.1 {} {}\r\n", static_cast<unsigned>(response.status()),
                 std::string_view(bhttp::obsolete_reason(response.status())));
  for (const Header& header : response.headers()) {
    fmt::format_to(sink, "{}: {}\r\n", header.name, header.value);
  }
  if (!body.empty() && response.header("Content-Type").empty()) {
    fmt::format_to(sink, "Content-Type: {}\r\n", detectContentType(body));
  }
  fmt::format_to(sink, "Date: {}\r\nContent-Length: {}\r\n", timing::currentSecond().httpDateText(),
                 body.size());
  if (!framing.keepAlive) {
    out += "Connection: close\r\n";
  } else if (framing.announceKeepAlive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!framing.omitBody) out += body;
}

// "127.0.0.1:port" for IPv4 peers, also when they reach an IPv6 socket as
// mapped addresses, and "[::1]:port" for IPv6 peers.
std::string peerAddress(const tcp::endpoint& peer) {
  const net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return fmt::format("{}:{}",
                       net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string(),
                       peer.port());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

net::awaitable<beast::error_code> flush(tcp::socket& socket, std::string& output) {
  auto [ec, written] = co_await net::async_write(socket, net::buffer(output), asTuple);
  output.clear();
  co_return ec;
}

net::awaitable<void> discardInput(tcp::socket& socket) {
  char sink[readSize];
  for (;;) {
    auto [ec, received] = co_await socket.async_read_some(net::buffer(sink), asTuple);
    if (ec) co_return;
  }
}

// Sends what is left and ends the connection. The socket closes when the
// connection's coroutine ends. Closing with input unread makes the kernel
// reset the connection and drop what it has not yet delivered, so after the
// sending side is shut down, what the peer still sends is read and thrown
// away until it closes too, for lingerTime at most.
net::awaitable<void> close(tcp::socket& socket, std::string& output) {
  if (co_await flush(socket, output)) co_return;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  net::steady_timer lingering(socket.get_executor(), lingerTime);
  using namespace net::experimental::awaitable_operators;
  co_await (discardInput(socket) || lingering.async_wait(asTuple));
}

// Parses one request from input, reading from socket as needed. Responses
// still waiting in output go out before every read, so a peer that waits
// for an answer is never kept waiting by a later request.
net::awaitable<beast::error_code> readRequest(tcp::socket& socket, beast::flat_buffer& input,
                                              std::string& output, RequestParser& parser,
                                              const RequestHead& head) {
  bool continueSent = false;
  for (;;) {
    if (input.size() > 0) {
      beast::error_code ec;
      input.consume(parser.put(input.data(), ec));
      // Checked before is_done: a head rejected in on_header_impl is done too.
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (parser.is_done()) co_return beast::error_code();
      if (!ec) continue;
    }
    if (head.expectsContinue && head.version == 11 && parser.is_header_done() && !continueSent) {
      output += "HTTP/1.1 100 Continue\r\n\r\n";
      continueSent = true;
    }
    if (!output.empty()) {
      if (const auto ec = co_await flush(socket, output)) co_return ec;
    }
    auto [ec, received] = co_await socket.async_read_some(input.prepare(readSize), asTuple);
    if (ec) co_return ec;
    input.commit(received);
  }
}

// Errors of the HTTP parser mean a malformed request; any other error comes
// from the socket, whose peer is gone or failing.
bool isMalformedRequest(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::need_more).category();
}

// Answers a malformed request, after the responses before it, and closes the
// connection: after a framing error the next request cannot be found.
net::awaitable<void> reject(tcp::socket& socket, std::string& output, ResponseWriter& response,
                            bool headTooLarge) {
  response.reset();
  if (headTooLarge) {
    httpError(response, "431 Request Header Fields Too Large",
              Status::request_header_fields_too_large);
  } else {
    httpError(response, "400 Bad Request", Status::bad_request);
  }
  appendResponse(output, response,
                 {.omitBody = false, .keepAlive = false, .announceKeepAlive = false});
  co_await close(socket, output);
}

}  // namespace

net::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler) {
  beast::error_code ec;
  const tcp::endpoint peerEndpoint = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string peer = peerAddress(peerEndpoint);

  beast::flat_buffer input;
  std::string output;
  RequestHead head;
  std::string path;
  ResponseWriter response;
  for (;;) {
    RequestParser parser(head);
    ec = co_await readRequest(socket, input, output, parser, head);
    if (ec && !isMalformedRequest(ec)) co_return;
    const auto target = ec ? std::nullopt : decodeTarget(head.target, path);
    if (!target) {
      co_await reject(socket, output, response, ec == bhttp::error::header_limit);
      co_return;
    }

    const bool keepAlive = parser.keepsConnection();
    response.reset();
    handler(Request{head.method, target->path, target->rawQuery, peer}, response);
    appendResponse(output, response,
                   {.omitBody = head.method == "HEAD",
                    .keepAlive = keepAlive,
                    .announceKeepAlive = head.version == 10});
    if (!keepAlive) {
      co_await close(socket, output);
      co_return;
    }
    if (output.size() >= flushThreshold && co_await flush(socket, output)) co_return;
  }
}

}  // namespace vorl::http
