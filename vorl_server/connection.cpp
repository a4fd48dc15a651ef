#include "vorl_server/connection.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorl_server/content_type.hpp"
#include "vorl_server/request_target.hpp"
#include "vorl_server/timing.hpp"

namespace vorl::http {

namespace {

using tcp = net::ip::tcp;
namespace bhttp = beast::http;

// One read takes up to this much; a request head may be as long.
constexpr std::size_t readSize = 64 * 1024;
constexpr std::uint32_t headerLimit = 64 * 1024;
// Pipelined responses are sent together, but not beyond this many bytes.
constexpr std::size_t flushThreshold = 64 * 1024;
// After the last response the peer's further input is read and dropped until
// it closes, but no longer than this: closing with input unread resets the
// connection, which can destroy answers before the peer has read them.
constexpr std::chrono::seconds lingerTime{2};

// What the server keeps of a request head.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  bool expectsContinue = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
  bool continueSent = false;  // "100 Continue" has gone out for this request
};

// Keeps only the request line and the few fields the server acts on; the
// other fields go by unstored and the body is discarded as it arrives, so a
// request of any size needs no more memory than its head.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(headerLimit);
    body_limit(boost::none);
    eager(true);
  }
  RequestParser(RequestParser&&) = default;

  RequestHead& head() { return head_; }

  // Parses what it can of input and returns how much it took. The base
  // parser limits only the part of a head it has not taken yet, so a head
  // that arrives a few whole fields at a time is limited here as a whole.
  std::size_t parse(std::string_view input, beast::error_code& ec) {
    const std::size_t used = put(net::buffer(input.data(), input.size()), ec);
    if ((!ec || ec == bhttp::error::need_more) && !is_header_done()) {
      headBytes_ += used;
      if (headBytes_ + (input.size() - used) > headerLimit) ec = bhttp::error::header_limit;
    }
    return used;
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

  RequestHead head_;
  std::size_t headBytes_ = 0;  // of the head, taken so far
};

struct Framing {
  bool omitBody;           // a HEAD request: the head declares the body it leaves out
  bool keepAlive;          // false: the connection closes after this response
  bool announceKeepAlive;  // an HTTP/1.0 peer needs to be told
};

void appendResponse(std::string& out, const ResponseWriter& response, Framing framing) {
  const std::string_view body = response.body();
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, FMT_COMPILE("HTTP/1.1 {} {}\r\n"), static_cast<unsigned>(response.status()),
                 std::string_view(bhttp::obsolete_reason(response.status())));
  for (const Header& header : response.headers()) {
    fmt::format_to(sink, FMT_COMPILE("{}: {}\r\n"), header.name, header.value);
  }
  if (!body.empty() && response.header("Content-Type").empty()) {
    fmt::format_to(sink, FMT_COMPILE("Content-Type: {}\r\n"), detectContentType(body));
  }
  fmt::format_to(sink, FMT_COMPILE("Date: {}\r\nContent-Length: {}\r\n"),
                 timing::currentSecond().httpDateText(), body.size());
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
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto bytes =
        address.is_v4() ? address.to_v4().to_bytes()
                        : net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_bytes();
    return fmt::format(FMT_COMPILE("{}.{}.{}.{}:{}"), bytes[0], bytes[1], bytes[2], bytes[3],
                       peer.port());
  }
  return fmt::format("[{}]:{}", address.to_string(), peer.port());
}

// How a call on a non-blocking socket ended.
enum class Io { done, blocked, failed };

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Sends as much of bytes as the socket takes now, removing what went out.
// Bytes that end the connection are held back for the end-of-stream mark,
// which then goes out in their last segment.
Io sendNow(int fd, std::string_view& bytes, bool endsConnection) {
  const int flags = MSG_NOSIGNAL | (endsConnection ? MSG_MORE : 0);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno != EINTR) {
      return wouldBlock(errno) ? Io::blocked : Io::failed;
    }
  }
  return Io::done;
}

}  // namespace

struct ConnectionServer::Shared {
  Shared(net::io_context& ioContext, tcp socketProtocol, const Handler& requestHandler)
      : context(ioContext), protocol(socketProtocol), handler(requestHandler) {}

  net::io_context& context;
  tcp protocol;
  const Handler& handler;

  // Used by one connection at a time, and never across a wait.
  std::array<char, readSize> input;
  std::string output;
  std::optional<RequestParser> parser;
  std::string path;
  ResponseWriter response;
};

namespace {

// One connection. Owned by whoever will advance it next: the caller that
// accepted it, then the handler of the wait it is in; it closes when the last
// owner lets go of it.
class Connection {
 public:
  Connection(ConnectionServer::Shared& shared, int fd, std::string peer)
      : shared_(shared), socket_(shared.context), fd_(fd), peer_(std::move(peer)) {}

  ~Connection() {
    if (unfinished_ && unfinished_->lingerDeadline) {
      unfinished_->lingerDeadline->connection = nullptr;
      unfinished_->lingerDeadline->timer.cancel();
    }
    // Once the socket has waited it owns the descriptor and closes it.
    if (!socket_.is_open()) ::close(fd_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Goes as far as the connection can without waiting, then waits for what
  // it needs, or closes.
  static void advance(std::unique_ptr<Connection> self) {
    Connection& connection = *self;
    switch (connection.step()) {
      case Next::read:
        return connection.await(std::move(self), tcp::socket::wait_read);
      case Next::write:
        return connection.await(std::move(self), tcp::socket::wait_write);
      case Next::close:
        return;
    }
  }

 private:
  enum class Next { read, write, close };
  enum class Phase : std::uint8_t {
    serving,
    closeAfterSend,   // the last response is on its way
    lingerAfterSend,  // the last response is on its way, with input left unread
    lingering,        // sending is shut down; input is dropped until the peer closes
  };

  // Ends lingering when the time is up, by cancelling the connection's wait.
  // Shared with its own wait, so that it outlives a connection that closes
  // first; the connection then detaches itself.
  struct LingerDeadline {
    LingerDeadline(net::io_context& context, Connection& lingering)
        : timer(context, lingerTime), connection(&lingering) {}
    net::steady_timer timer;
    Connection* connection;
  };

  // What the connection keeps across a wait; nothing while it is idle.
  struct Unfinished {
    std::string input;                    // received, not parsed yet
    bool inputHasRequests = false;        // input may hold whole requests to answer
    std::optional<RequestParser> parser;  // a request whose head or body is still arriving
    std::string unsent;                   // output the socket has not taken yet
    std::shared_ptr<LingerDeadline> lingerDeadline;
  };

  void await(std::unique_ptr<Connection> self, tcp::socket::wait_type what) {
    if (!socket_.is_open()) {
      beast::error_code ec;
      socket_.assign(shared_.protocol, fd_, ec);
      if (ec) return;
    }
    socket_.async_wait(what, [self = std::move(self)](const beast::error_code& ec) mutable {
      if (!ec) advance(std::move(self));
    });
  }

  Next step();
  std::optional<Next> sendUnsent();
  std::optional<Next> receive(std::string_view& input, bool& drained);
  std::size_t answer(std::string_view input);
  void respond(RequestParser& parser);
  void reject(bool headTooLarge);
  void keep(std::string_view input, std::string_view leftover);
  std::optional<Next> sendOutput();
  void startLingering();
  Next dropInput();

  Unfinished& unfinished() {
    if (!unfinished_) unfinished_ = std::make_unique<Unfinished>();
    return *unfinished_;
  }

  // Frees what the connection kept once nothing is left unfinished.
  void releaseIfIdle() {
    if (unfinished_ && unfinished_->input.empty() && !unfinished_->parser &&
        unfinished_->unsent.empty() && !unfinished_->lingerDeadline) {
      unfinished_.reset();
    }
  }

  ConnectionServer::Shared& shared_;
  net::basic_stream_socket<tcp, net::io_context::executor_type> socket_;
  int fd_;
  Phase phase_ = Phase::serving;
  bool noDelaySet_ = false;
  std::string peer_;
  std::unique_ptr<Unfinished> unfinished_;
};

Connection::Next Connection::step() {
  for (;;) {
    if (const auto next = sendUnsent()) return *next;
    switch (phase_) {
      case Phase::serving:
        break;
      case Phase::closeAfterSend:
        return Next::close;
      case Phase::lingerAfterSend:
        startLingering();
        [[fallthrough]];
      case Phase::lingering:
        return dropInput();
    }

    // Requests received earlier come first; otherwise read.
    std::string_view input;
    bool drained = false;
    if (unfinished_ && unfinished_->inputHasRequests) {
      input = unfinished_->input;
    } else if (const auto next = receive(input, drained)) {
      return *next;
    }

    const std::size_t used = answer(input);
    if (phase_ == Phase::serving) {
      keep(input, input.substr(used));
    } else {
      // Nothing after the last request is answered. If input may be left
      // behind it, here or in the socket, the connection lingers.
      if (phase_ == Phase::closeAfterSend && (used < input.size() || !drained)) {
        phase_ = Phase::lingerAfterSend;
      }
      keep(input, {});
    }
    if (const auto next = sendOutput()) return *next;
    releaseIfIdle();
    // A read that did not fill the buffer took all there was: the next
    // arrival wakes the wait.
    if (drained && phase_ == Phase::serving && !(unfinished_ && unfinished_->inputHasRequests)) {
      return Next::read;
    }
  }
}

// Sends output left from before a wait. Nothing to return: go on.
std::optional<Connection::Next> Connection::sendUnsent() {
  if (!unfinished_ || unfinished_->unsent.empty()) return std::nullopt;
  std::string_view unsent = unfinished_->unsent;
  const Io io = sendNow(fd_, unsent, phase_ != Phase::serving);
  unfinished_->unsent.erase(0, unfinished_->unsent.size() - unsent.size());
  if (io == Io::blocked) return Next::write;
  if (io == Io::failed) return Next::close;
  releaseIfIdle();
  return std::nullopt;
}

// Reads what has arrived. input becomes the bytes to parse: the new ones, or
// the new ones after those kept from an unfinished request.
std::optional<Connection::Next> Connection::receive(std::string_view& input, bool& drained) {
  for (;;) {
    const ssize_t received = ::recv(fd_, shared_.input.data(), shared_.input.size(), 0);
    if (received > 0) {
      const auto size = static_cast<std::size_t>(received);
      drained = size < shared_.input.size();
      input = {shared_.input.data(), size};
      if (unfinished_ && !unfinished_->input.empty()) {
        unfinished_->input.append(input);
        input = unfinished_->input;
      }
      return std::nullopt;
    }
    if (received == 0) return Next::close;  // the peer is done; unfinished requests go unanswered
    if (errno != EINTR) return wouldBlock(errno) ? Next::read : Next::close;
  }
}

// Answers the requests in input, appending the responses to the shared
// output. Returns the number of bytes used; the rest is an unfinished
// request, or requests left for when the output has gone out.
std::size_t Connection::answer(std::string_view input) {
  const std::size_t size = input.size();
  while (!input.empty() && phase_ == Phase::serving) {
    std::optional<RequestParser>& slot =
        unfinished_ && unfinished_->parser ? unfinished_->parser : shared_.parser;
    if (!slot) {
      // An empty line before a request, as old clients send after a body,
      // is not a request of its own.
      while (input.starts_with("\r\n")) input.remove_prefix(2);
      if (input.empty()) break;
      slot.emplace();
    }
    RequestParser& parser = *slot;

    beast::error_code ec;
    input.remove_prefix(parser.parse(input, ec));
    // Checked before is_done: a head rejected in on_header_impl is done too.
    if (ec && ec != bhttp::error::need_more) {
      slot.reset();
      reject(ec == bhttp::error::header_limit);
      return size;
    }
    if (parser.is_done()) {
      respond(parser);
      slot.reset();
      if (shared_.output.size() >= flushThreshold) break;
      continue;
    }
    RequestHead& head = parser.head();
    if (parser.is_header_done() && head.expectsContinue && head.version == 11 &&
        !head.continueSent) {
      shared_.output += "HTTP/1.1 100 Continue\r\n\r\n";
      head.continueSent = true;
    }
    if (ec == bhttp::error::need_more) break;
  }
  return size - input.size();
}

void Connection::respond(RequestParser& parser) {
  const RequestHead& head = parser.head();
  const auto target = decodeTarget(head.target, shared_.path);
  if (!target) return reject(false);

  const bool keepAlive = parser.keepsConnection();
  ResponseWriter& response = shared_.response;
  response.reset();
  shared_.handler(Request{head.method, target->path, target->rawQuery, peer_}, response);
  appendResponse(shared_.output, response,
                 {.omitBody = head.method == "HEAD",
                  .keepAlive = keepAlive,
                  .announceKeepAlive = head.version == 10});
  if (!keepAlive) phase_ = Phase::closeAfterSend;
}

// Answers a malformed request, after the responses before it; the connection
// ends, since after a framing error the next request cannot be found.
void Connection::reject(bool headTooLarge) {
  ResponseWriter& response = shared_.response;
  response.reset();
  if (headTooLarge) {
    httpError(response, "431 Request Header Fields Too Large",
              Status::request_header_fields_too_large);
  } else {
    httpError(response, "400 Bad Request", Status::bad_request);
  }
  appendResponse(shared_.output, response,
                 {.omitBody = false, .keepAlive = false, .announceKeepAlive = false});
  phase_ = Phase::lingerAfterSend;
}

// Keeps across the coming wait what is left of input and the request being
// parsed; the shared buffers serve other connections meanwhile.
void Connection::keep(std::string_view input, std::string_view leftover) {
  if (shared_.parser) {
    unfinished().parser.emplace(std::move(*shared_.parser));
    shared_.parser.reset();
  }
  if (unfinished_ && input.data() == unfinished_->input.data()) {
    unfinished_->input.erase(0, input.size() - leftover.size());
  } else if (!leftover.empty()) {
    unfinished().input.assign(leftover);
  }
  if (unfinished_) {
    // Left over with no parser running means answering stopped for the
    // output's sake, not for want of input.
    unfinished_->inputHasRequests = !unfinished_->input.empty() && !unfinished_->parser;
  }
}

// Sends the responses of this round. Nothing to return: go on.
std::optional<Connection::Next> Connection::sendOutput() {
  std::string& output = shared_.output;
  if (output.empty()) return std::nullopt;
  std::string_view unsent = output;
  const Io io = sendNow(fd_, unsent, phase_ != Phase::serving);
  if (io == Io::blocked) unfinished().unsent.assign(unsent);
  output.clear();
  if (io == Io::failed) return Next::close;
  if (phase_ == Phase::serving && !noDelaySet_) {
    // A connection that stays open sends each answer as soon as it is
    // ready; one that closes has nothing to wait for.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    noDelaySet_ = true;
  }
  if (io == Io::blocked) return Next::write;
  return std::nullopt;
}

// The answers are complete: says so to the peer, which may still be sending,
// and gives it lingerTime to close its end.
void Connection::startLingering() {
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::lingering;
  auto& deadline = unfinished().lingerDeadline;
  deadline = std::make_shared<LingerDeadline>(shared_.context, *this);
  deadline->timer.async_wait([deadline](const beast::error_code& ec) {
    if (!ec && deadline->connection) deadline->connection->socket_.cancel();
  });
}

// Reads and drops what the peer still sends after the last response, until
// it closes or the deadline cancels the wait.
Connection::Next Connection::dropInput() {
  for (;;) {
    const ssize_t received = ::recv(fd_, shared_.input.data(), shared_.input.size(), 0);
    if (received > 0) continue;
    if (received == 0) return Next::close;
    if (errno != EINTR) return wouldBlock(errno) ? Next::read : Next::close;
  }
}

}  // namespace

ConnectionServer::ConnectionServer(net::io_context& context, tcp protocol, const Handler& handler)
    : shared_(std::make_unique<Shared>(context, protocol, handler)) {}

ConnectionServer::~ConnectionServer() = default;

void ConnectionServer::serve(int fd, const tcp::endpoint& peer) {
  Connection::advance(std::make_unique<Connection>(*shared_, fd, peerAddress(peer)));
}

}  // namespace vorl::http
