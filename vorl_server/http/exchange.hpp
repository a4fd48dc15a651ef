// The HTTP/1 exchange of one connection, without I/O: request bytes in,
// response bytes out, and a verdict on what becomes of the connection. The
// socket driver (connection.*) only moves bytes between it and the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorl_server/http/handler.hpp"

namespace vorl::http {

// The longest request head taken, request line and blank line included.
inline constexpr std::size_t headLimit = 64 * 1024;

// Pipelined responses are gathered up to about this many bytes before the
// exchange stops answering so that they can be sent.
inline constexpr std::size_t outputThreshold = 64 * 1024;

class RequestParser;

// Told what the exchange makes of its input, request by request, so that
// its framing can be checked from outside. The server runs without one.
class RequestObserver {
 public:
  virtual void requestLine(std::string_view method, std::string_view target, int version) = 0;
  // A field of the head, or with trailer set, of a chunked body's trailer.
  virtual void field(std::string_view name, std::string_view value, bool trailer) = 0;
  // Body bytes, with any transfer coding undone.
  virtual void body(std::string_view bytes) = 0;
  // The request is complete and is being answered; keepAlive: the
  // connection stays open after it.
  virtual void answered(bool keepAlive) = 0;

 protected:
  ~RequestObserver() = default;
};

// What the exchanges of one thread share: the handler, and the buffers used
// while answering a request, which no exchange keeps across a wait.
class ExchangeScratch {
 public:
  explicit ExchangeScratch(const Handler& handler);
  ~ExchangeScratch();
  ExchangeScratch(const ExchangeScratch&) = delete;
  ExchangeScratch& operator=(const ExchangeScratch&) = delete;

  // Reports the requests of the exchanges that use this scratch, from the
  // next one begun on, to observer (null: to none). Kept here rather than in
  // each exchange, which costs every connection its size.
  void observe(RequestObserver* observer) { observer_ = observer; }

 private:
  friend class Exchange;
  struct Buffers;

  const Handler& handler_;
  std::unique_ptr<Buffers> buffers_;
  RequestObserver* observer_ = nullptr;
};

enum class Verdict : std::uint8_t {
  more,    // the connection stays open for further requests
  close,   // close once the output has been sent
  linger,  // close once the output has been sent, but the peer may still be
           // sending: stop sending, and read and drop its input for a while
};

class Exchange {
 public:
  Exchange();
  ~Exchange();
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;

  // Answers the requests that input holds, in order, appending each response
  // to out, and returns how many bytes of input it took. A request that is
  // not complete yet is taken as far as it goes and kept; what is left is
  // a head that has not all arrived or part of a line, to be given again
  // with what follows it, or whole requests put off because out has reached
  // outputThreshold. After a request that ends the connection, nothing more
  // is taken. A malformed request is answered with 400 (431 for a head over
  // headLimit, 501 for an unknown transfer coding) without reaching the
  // handler, and ends the connection.
  std::size_t feed(ExchangeScratch& scratch, std::string_view input, std::string_view peer,
                   std::string& out);

  Verdict verdict() const { return verdict_; }

  // Whether a request has begun and is not complete yet.
  bool inRequest() const { return parser_ != nullptr; }

  // Whether a request has begun and its head is not complete yet.
  bool inHead() const;

  // Stops taking requests after those already fed: the connection ends like
  // one whose peer asked to close it, keeping the answers already made.
  void finish();

 private:
  void respond(ExchangeScratch& scratch, RequestParser& parser, std::string_view peer,
               std::string& out);
  void reject(ExchangeScratch& scratch, Status status, std::string& out);

  std::unique_ptr<RequestParser> parser_;  // only while a request is still arriving
  Verdict verdict_ = Verdict::more;
};

// Whether value is a valid Host field: an empty value, or a host name, IPv4
// address or bracketed IP literal, optionally followed by ":" and a port.
bool isValidHost(std::string_view value);

}  // namespace vorl::http
