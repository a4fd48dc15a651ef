// Where RFC 9112 (and RFC 9110's field rules it builds on) let an HTTP/1.1
// server choose, and where it does not. This is the one table of allowed
// differences: the reading of a stream by the RFC (rfc_reading.hpp) stops at
// a rule or passes through it, and a side of the check may differ from
// another only at a rule listed here, in the way the rule allows.
#pragma once

#include <string_view>

namespace vorl::framing {

enum class Choice {
  // The message must be refused: a side that takes it is at fault.
  mustReject,
  // Refusing is allowed, and so is reading on as the RFC says (the reading
  // goes on that way): every side that reads on must split alike.
  rejectOrAsStated,
  // Refusing is allowed; the RFC does not say how to read on, so the
  // reading stops: sides that read on must still agree with each other.
  rejectOrUnstated,
  // The request must be read as stated, but the connection may be closed
  // after it, so that nothing that follows is read.
  closeOrAsStated,
};

struct Rule {
  std::string_view id;
  std::string_view section;
  Choice choice;
  std::string_view says;
};

// clang-format off
inline constexpr Rule rfcRules[] = {
  {"leading-empty-lines", "RFC 9112 §2.2", Choice::rejectOrAsStated,
   "a server SHOULD ignore at least one empty line (CRLF) before a request-line; more may be refused"},
  {"bare-lf", "RFC 9112 §2.2", Choice::rejectOrAsStated,
   "a recipient MAY take a bare LF as the end of the request-line or a field line"},
  {"bare-cr", "RFC 9112 §2.2", Choice::rejectOrUnstated,
   "a bare CR MUST be taken as invalid or replaced by SP"},
  {"request-line-whitespace", "RFC 9112 §3", Choice::rejectOrUnstated,
   "a recipient MAY split the request-line on other whitespace than one SP"},
  {"invalid-request-line", "RFC 9112 §3", Choice::mustReject,
   "a request-line that is not method SP request-target SP HTTP-version cannot be read"},
  {"invalid-target", "RFC 9112 §3.2", Choice::rejectOrAsStated,
   "an invalid request-target SHOULD be answered with 400"},
  {"target-form", "RFC 9112 §3.2.3, §3.2.4", Choice::rejectOrUnstated,
   "authority-form is for CONNECT and asterisk-form for OPTIONS, which a server need not serve"},
  {"http-version", "RFC 9112 §2.3; RFC 9110 §2.5", Choice::rejectOrAsStated,
   "an HTTP/1 minor version above 1 is read as HTTP/1.1, or the request refused (505)"},
  {"host", "RFC 9112 §3.2", Choice::mustReject,
   "a server MUST answer 400 to HTTP/1.1 without Host, to more than one Host, to an invalid Host"},
  {"whitespace-before-first-field", "RFC 9112 §2.2", Choice::rejectOrUnstated,
   "whitespace between the start-line and the first field MUST be refused or its lines ignored"},
  {"whitespace-before-colon", "RFC 9112 §5.1", Choice::mustReject,
   "a server MUST answer 400 to whitespace between a field name and its colon"},
  {"invalid-field-line", "RFC 9112 §5", Choice::mustReject,
   "a field line is a token, a colon and a value; anything else cannot be read as a field"},
  {"obs-fold", "RFC 9112 §5.2", Choice::rejectOrAsStated,
   "a server MUST refuse obs-fold (400) or replace each with SP"},
  {"field-value-nul", "RFC 9110 §5.5", Choice::rejectOrAsStated,
   "a recipient of CR, LF or NUL in a field value MUST refuse it or replace each with SP"},
  {"field-value-control", "RFC 9110 §5.5", Choice::rejectOrAsStated,
   "a field value of other control characters is invalid; a recipient may take it as it is"},
  {"invalid-connection", "RFC 9110 §7.6.1", Choice::rejectOrAsStated,
   "Connection is a list of tokens; a value that is not may be refused, or its options taken as they are"},
  {"http10-keep-alive", "RFC 9112 §9.3", Choice::closeOrAsStated,
   "a recipient of HTTP/1.0 with keep-alive may honor it, or close after the response"},
  {"http10-transfer-encoding", "RFC 9112 §6.1", Choice::rejectOrAsStated,
   "HTTP/1.0 with Transfer-Encoding MUST be taken as faulty framing: close after it"},
  {"content-length-and-transfer-encoding", "RFC 9112 §6.1, §6.3", Choice::rejectOrAsStated,
   "a server MAY refuse both, or frame by Transfer-Encoding alone; it MUST close after"},
  {"chunked-not-last", "RFC 9112 §6.3", Choice::mustReject,
   "a request whose last transfer coding is not chunked MUST be answered with 400"},
  {"unknown-transfer-coding", "RFC 9112 §6.1", Choice::rejectOrAsStated,
   "a server SHOULD answer 501 to a transfer coding it does not know"},
  {"chunked-twice", "RFC 9112 §6.3, §7", Choice::rejectOrAsStated,
   "chunked MUST NOT be applied more than once; the final chunked coding still frames the body"},
  {"coding-parameters", "RFC 9112 §7", Choice::rejectOrUnstated,
   "chunked has no parameters; a coding with parameters is one a server may not know"},
  {"invalid-content-length", "RFC 9112 §6.3", Choice::mustReject,
   "an invalid Content-Length without Transfer-Encoding MUST be answered with 400"},
  {"repeated-content-length", "RFC 9110 §8.6", Choice::rejectOrAsStated,
   "the same length repeated MAY be refused or read as one"},
  {"huge-length", "RFC 9112 §6.3, §7.1", Choice::rejectOrAsStated,
   "a length past what a recipient can hold MUST NOT wrap; refusing is allowed"},
  {"long-number", "RFC 9110 §8.6; RFC 9112 §7.1", Choice::rejectOrAsStated,
   "a recipient MUST keep large numerals from overflowing; one with more digits than it reads may be refused"},
  {"invalid-chunk", "RFC 9112 §7.1", Choice::mustReject,
   "a chunk that is not size, extensions, CRLF, data, CRLF leaves no body end to read"},
  {"invalid-trailer", "RFC 9112 §7.1.2", Choice::mustReject,
   "a trailer section is field lines and an empty line; anything else leaves no message end"},
  {"framing-field-in-trailer", "RFC 9110 §6.5.1", Choice::rejectOrAsStated,
   "fields that frame the message cannot be acted on in a trailer section; a recipient may refuse them"},
  {"connect-or-upgrade", "RFC 9110 §7.8, §9.3.6", Choice::rejectOrUnstated,
   "after CONNECT or an Upgrade the bytes may be another protocol's"},
};
// clang-format on

const Rule& rule(std::string_view id);

}  // namespace vorl::framing
