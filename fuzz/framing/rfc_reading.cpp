#include "fuzz/framing/rfc_reading.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace vorl::framing {

const Rule& rule(std::string_view id) {
  for (const Rule& r : rfcRules) {
    if (r.id == id) return r;
  }
  std::abort();  // a rule named in code is missing from the table
}

namespace {

// RFC 9110 §5.6.2: tchar.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

char lowerCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lowerCase(x) == lowerCase(y); });
}

// Characters a URI may hold as they are (RFC 3986 unreserved, sub-delims,
// gen-delims other than '#'), and '%' for escapes.
bool isUriChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?[]%").find(c) != std::string_view::npos;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// RFC 9112 §3.2.2 absolute-form for http and https: what a server that
// serves its own resources must take.
bool isHttpAbsoluteForm(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

// RFC 3986 §3.2.2: an IPv6 address, or "v" HEXDIG "." and more.
bool isIpLiteral(std::string_view inside) {
  if (inside.starts_with('v') || inside.starts_with('V')) {
    const std::size_t dot = inside.find('.');
    return dot != std::string_view::npos && dot > 1 && dot + 1 < inside.size() &&
           std::ranges::all_of(inside.substr(1, dot - 1), isHexDigit) &&
           std::ranges::all_of(inside.substr(dot + 1), [](char c) {
             return isUriChar(c) && std::string_view("/?@[]%").find(c) == std::string_view::npos;
           });
  }
  in6_addr address;
  return inside.size() < INET6_ADDRSTRLEN &&
         inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

// RFC 9110 §7.2 Host: uri-host [ ":" port ], uri-host an IP literal, IPv4
// address or reg-name (unreserved, pct-encoded, sub-delims).
bool isValidHostValue(std::string_view value) {
  // The port is what follows the last colon outside brackets.
  const std::size_t literalEnd = value.starts_with('[') ? value.find(']') : 0;
  if (literalEnd == std::string_view::npos) return false;
  const std::size_t colon = value.find(':', literalEnd);
  const std::string_view uriHost = value.substr(0, colon);
  if (colon != std::string_view::npos && !std::ranges::all_of(value.substr(colon + 1), isDigit)) {
    return false;
  }
  if (literalEnd > 0) {
    return literalEnd + 1 == uriHost.size() && isIpLiteral(uriHost.substr(1, literalEnd - 1));
  }
  return hasValidEscapes(uriHost) && std::ranges::all_of(uriHost, [](char c) {
           return isUriChar(c) && std::string_view(":@/?[]").find(c) == std::string_view::npos;
         });
}

// The comma-separated parts of value, blanks trimmed.
std::vector<std::string_view> commaSeparated(std::string_view value) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = value.find(',');
    parts.push_back(trimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parts;
}

// A list field's elements (RFC 9110 §5.6.1), empty ones dropped as a
// recipient must.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements = commaSeparated(value);
  std::erase_if(elements, [](std::string_view element) { return element.empty(); });
  return elements;
}

constexpr std::uint64_t hugeLength = std::uint64_t{1} << 60;

enum class Step {
  done,      // a request was read
  ended,     // the stream ended between requests
  needMore,  // the stream ended inside a request
  stopped,   // at a rule
};

class Reader {
 public:
  explicit Reader(std::string_view stream) : rest_(stream) {}

  RfcReading read() {
    while (readRequest() == Step::done && reading_.verdict.requests.back().keepAlive) {
    }
    return std::move(reading_);
  }

 private:
  // A rule met in the request being read: those that leave no way on stop
  // the reading at once; the others are weighed once the head is read.
  void meet(std::string_view id) { met_.push_back(&rule(id)); }

  Step stop(std::string_view id, bool inUnfinishedHead = false) {
    reading_.verdict.ending = Ending::error;
    reading_.stop = &rule(id);
    reading_.stopInUnfinishedHead = inUnfinishedHead;
    return Step::stopped;
  }

  // The stream ended inside the request, after the rules met so far.
  Step needMore() {
    if (weighRules() == Step::stopped) return Step::stopped;
    reading_.verdict.ending = Ending::incomplete;
    return Step::needMore;
  }

  // After a part of the message is read: stops at the gravest rule met, or
  // notes those read through.
  Step weighRules() {
    const auto gravest = [&](Choice choice) {
      return std::ranges::find_if(met_, [&](const Rule* r) { return r->choice == choice; });
    };
    if (const auto must = gravest(Choice::mustReject); must != met_.end()) return stop((*must)->id);
    if (const auto unstated = gravest(Choice::rejectOrUnstated); unstated != met_.end()) {
      return stop((*unstated)->id);
    }
    for (const Rule* r : met_) reading_.passed.push_back({reading_.verdict.requests.size(), r});
    met_.clear();
    return Step::done;
  }

  // The next line of the head: ended by CRLF, or by a bare LF (a rule met).
  // Nothing when the stream ends first; the part read so far stays in
  // partial, for checks that hold however the line goes on.
  std::optional<std::string_view> headLine(std::string_view& partial) {
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      partial = rest_;
      if (partial.ends_with('\r')) partial.remove_suffix(1);
      return std::nullopt;
    }
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    } else {
      meet("bare-lf");
    }
    return line;
  }

  // Whether the stream ends in a CR that may begin the line's CRLF. Either
  // the line ends there or the CR is bare, which a recipient may refuse: a
  // line that could not end there may be refused already.
  bool endsAtCr() const { return rest_.ends_with('\r'); }

  Step readRequest() {
    met_.clear();
    // Empty lines before a request.
    int emptyLines = 0;
    for (;;) {
      if (rest_.starts_with("\r\n")) {
        rest_.remove_prefix(2);
      } else if (rest_.starts_with('\n')) {
        rest_.remove_prefix(1);
        meet("bare-lf");
      } else {
        break;
      }
      ++emptyLines;
    }
    if (emptyLines > 1) meet("leading-empty-lines");
    if (rest_.empty() || rest_ == "\r")
      return weighRules() == Step::stopped ? Step::stopped : Step::ended;

    request_ = {};
    std::string_view partial;
    const auto requestLine = headLine(partial);
    if (!requestLine) {
      if (checkRequestLine(partial, endsAtCr()) != Step::stopped) return needMore();
      reading_.stopInUnfinishedHead = true;
      return Step::stopped;
    }
    if (checkRequestLine(*requestLine, true) == Step::stopped) return Step::stopped;
    if (const Step fields = readFields(request_.fields, true); fields != Step::done) return fields;
    if (const Step head = checkHead(); head != Step::done) return head;
    if (const Step body = readBody(); body != Step::done) return body;
    if (weighRules() == Step::stopped) return Step::stopped;
    reading_.verdict.requests.push_back(std::move(request_));
    return Step::done;
  }

  // method SP request-target SP HTTP-version (RFC 9112 §3). A line not yet
  // ended is checked as far as it goes.
  Step checkRequestLine(std::string_view line, bool complete) {
    const bool inHead = !complete;
    if (line.find('\r') != std::string_view::npos) return stop("bare-cr", inHead);
    const auto methodEnd = std::ranges::find_if_not(line, isTokenChar) - line.begin();
    const std::string_view method = line.substr(0, methodEnd);
    std::string_view after = line.substr(methodEnd);
    if (after.empty()) return complete ? stop("invalid-request-line") : Step::needMore;
    if (method.empty() || after.front() != ' ') {
      const bool spaced = after.front() == '\t' || after.front() == '\v' || after.front() == '\f';
      return stop(!method.empty() && spaced ? "request-line-whitespace" : "invalid-request-line",
                  inHead);
    }
    after.remove_prefix(1);
    const std::size_t targetEnd = after.find(' ');
    const std::string_view target = after.substr(0, targetEnd);
    if (target.find_first_of("\t\v\f") != std::string_view::npos) {
      return stop("request-line-whitespace", inHead);
    }
    if (std::ranges::any_of(
            target, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return stop("invalid-target", inHead);  // a control character cannot be read as part of it
    }
    if (targetEnd == std::string_view::npos) {
      return complete ? stop("invalid-request-line") : Step::needMore;
    }
    if (target.empty()) return stop("request-line-whitespace", inHead);
    const std::string_view version = after.substr(targetEnd + 1);
    constexpr std::string_view pattern = "HTTP/d.d";
    for (std::size_t i = 0; i < version.size(); ++i) {
      const bool fits = i < pattern.size() &&
                        (pattern[i] == 'd' ? isDigit(version[i]) : version[i] == pattern[i]);
      if (!fits) {
        const bool spaced = i >= pattern.size() && isBlank(version[i]);
        return stop(spaced ? "request-line-whitespace" : "invalid-request-line", inHead);
      }
    }
    if (!complete) return Step::needMore;
    if (version.size() != pattern.size()) return stop("invalid-request-line");

    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = (version[5] - '0') * 10 + (version[7] - '0');
    if (request_.version / 10 != 1) return stop("http-version");
    if (request_.version > 11) meet("http-version");
    checkTarget(target);
    return Step::done;
  }

  void checkTarget(std::string_view target) {
    if (request_.method == "CONNECT") return meet("connect-or-upgrade");
    if (!target.starts_with('/') && !isHttpAbsoluteForm(target)) return meet("target-form");
    if (!std::ranges::all_of(target, isUriChar) || !hasValidEscapes(target)) meet("invalid-target");
  }

  // Field lines up to the empty line that ends them (RFC 9112 §5): the
  // head's, or with inHead false, a trailer section's.
  Step readFields(std::vector<Field>& fields, bool inHead) {
    for (bool first = true;; first = false) {
      std::string_view partial;
      const auto line = headLine(partial);
      if (!line) {
        if (const auto broken = brokenFieldLine(partial, first, inHead, endsAtCr())) {
          return stop(*broken, true);
        }
        return inHead ? checkUnfinishedHead() : needMore();
      }
      if (line->empty()) {
        replaceNuls(fields);
        return Step::done;
      }
      if (const auto broken = brokenFieldLine(*line, first, inHead, true)) return stop(*broken);
      if (isBlank(line->front())) {
        // obs-fold, read as the RFC states: the value goes on after a SP.
        meet("obs-fold");
        Field& previous = fields.back();
        previous.value += ' ';
        previous.value += trimBlanks(*line);
        previous.value = std::string(trimBlanks(previous.value));
        checkFieldValue(*line);
        continue;
      }
      const std::size_t colon = line->find(':');
      checkFieldValue(line->substr(colon + 1));
      addField(fields, line->substr(0, colon), line->substr(colon + 1));
    }
  }

  // The rule a field line breaks that leaves no way to read on, if any. A
  // line not yet ended is checked as far as it goes.
  static std::optional<std::string_view> brokenFieldLine(std::string_view line, bool first,
                                                         bool inHead, bool complete) {
    if (line.find('\r') != std::string_view::npos) return "bare-cr";
    if (line.empty()) return std::nullopt;
    if (isBlank(line.front())) {
      if (first) return inHead ? "whitespace-before-first-field" : "invalid-trailer";
      return std::nullopt;
    }
    const auto nameEnd = std::ranges::find_if_not(line, isTokenChar) - line.begin();
    const std::string_view invalid = inHead ? "invalid-field-line" : "invalid-trailer";
    if (static_cast<std::size_t>(nameEnd) == line.size()) {
      return complete ? std::optional(invalid) : std::nullopt;
    }
    if (line[nameEnd] == ':') return nameEnd == 0 ? std::optional(invalid) : std::nullopt;
    if (nameEnd > 0 && isBlank(line[nameEnd])) return "whitespace-before-colon";
    return invalid;
  }

  void checkFieldValue(std::string_view value) {
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\0') {
        meet("field-value-nul");
      } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
        meet("field-value-control");
      }
    }
  }

  // A NUL in a value, read as the RFC states: replaced by SP.
  static void replaceNuls(std::vector<Field>& fields) {
    for (Field& field : fields) std::ranges::replace(field.value, '\0', ' ');
  }

  std::vector<std::string_view> fieldValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Field& field : request_.fields) {
      if (field.name == name) values.push_back(field.value);
    }
    return values;
  }

  // What the head says about the message as a whole: Host, the framing,
  // and whether the connection stays open.
  Step checkHead() {
    const auto hosts = fieldValues("host");
    if ((request_.version >= 11 && hosts.empty()) || hosts.size() > 1 ||
        (!hosts.empty() && !isValidHostValue(hosts.front()))) {
      meet("host");
    }
    if (!fieldValues("upgrade").empty()) meet("connect-or-upgrade");

    // RFC 9112 §9.3: HTTP/1.1 stays open unless asked to close; HTTP/1.0
    // closes unless asked to stay open.
    bool askedToClose = false;
    bool askedToStay = false;
    for (const std::string_view value : fieldValues("connection")) {
      for (const std::string_view option : listElements(value)) {
        if (!std::ranges::all_of(option, isTokenChar)) meet("invalid-connection");
        askedToClose |= equalsIgnoringCase(option, "close");
        askedToStay |= equalsIgnoringCase(option, "keep-alive");
      }
    }
    bool closes = askedToClose || (request_.version < 11 && !askedToStay);

    const auto codingValues = fieldValues("transfer-encoding");
    const auto lengthValues = fieldValues("content-length");
    framing_ = Framing::none;
    if (!codingValues.empty()) {
      std::vector<std::string_view> codings;
      for (const std::string_view value : codingValues) {
        std::ranges::copy(listElements(value), std::back_inserter(codings));
      }
      int chunkedCount = 0;
      for (const std::string_view coding : codings) {
        const std::string_view name = trimBlanks(coding.substr(0, coding.find(';')));
        if (equalsIgnoringCase(name, "chunked")) {
          ++chunkedCount;
          if (name.size() != coding.size()) meet("coding-parameters");
        } else {
          meet("unknown-transfer-coding");
        }
      }
      const bool chunkedLast =
          !codings.empty() &&
          equalsIgnoringCase(trimBlanks(codings.back().substr(0, codings.back().find(';'))),
                             "chunked");
      if (!chunkedLast) meet("chunked-not-last");
      if (chunkedCount > 1) meet("chunked-twice");
      if (!lengthValues.empty()) meet("content-length-and-transfer-encoding");
      if (request_.version < 11) meet("http10-transfer-encoding");
      closes |= !lengthValues.empty() || request_.version < 11;
      framing_ = Framing::chunked;
    } else if (!lengthValues.empty()) {
      const std::optional<std::uint64_t> length = contentLength(lengthValues);
      if (length && *length >= hugeLength) meet("huge-length");
      framing_ = Framing::length;
      length_ = length.value_or(0);
    }
    if (request_.version < 11 && !closes) meet("http10-keep-alive");
    request_.keepAlive = !closes;
    return weighRules();
  }

  // The length that Content-Length values give, meeting the rules they
  // break, if any; nothing if none is a number.
  std::optional<std::uint64_t> contentLength(const std::vector<std::string_view>& values) {
    std::optional<std::uint64_t> length;
    for (const std::string_view value : values) {
      // Not a list: only the same number repeated may be read as one, so
      // an empty element makes the value invalid.
      for (const std::string_view element : commaSeparated(value)) {
        if (element.empty() || !std::ranges::all_of(element, isDigit)) {
          meet("invalid-content-length");
          continue;
        }
        if (element.size() > 19) meet("long-number");
        const std::uint64_t number = decimal(element);
        if (length && *length != number) meet("invalid-content-length");
        if (length) meet("repeated-content-length");
        length = number;
      }
    }
    return length;
  }

  // What the fields of a head that has not ended already show, however it
  // goes on: a parser may refuse them at once or once the head has ended.
  Step checkUnfinishedHead() {
    contentLength(fieldValues("content-length"));
    if (fieldValues("host").size() > 1) meet("host");
    if (weighRules() != Step::stopped) return needMore();
    reading_.stopInUnfinishedHead = true;
    return Step::stopped;
  }

  // The value of digits, up to hugeLength: ten times that still fits.
  static std::uint64_t decimal(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
      value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), hugeLength);
    }
    return value;
  }

  Step readBody() {
    if (framing_ == Framing::length) {
      if (rest_.size() < length_) return needMore();
      request_.body = std::string(rest_.substr(0, length_));
      rest_.remove_prefix(length_);
      return Step::done;
    }
    if (framing_ == Framing::chunked) return readChunks();
    return Step::done;
  }

  // chunked-body (RFC 9112 §7.1): chunks, a last chunk, trailers.
  Step readChunks() {
    for (;;) {
      std::size_t at = 0;
      std::uint64_t size = 0;
      while (at < rest_.size() && isHexDigit(rest_[at])) {
        const char c = rest_[at++];
        const int digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        // Held at hugeLength: below it, sixteen times over still fits.
        if (size < hugeLength)
          size = std::min(size * 16 + static_cast<std::uint64_t>(digit), hugeLength);
      }
      if (at > 16) meet("long-number");
      if (at == rest_.size()) return needMore();
      if (at == 0) return stop("invalid-chunk");
      const auto extensionEnd = chunkExtensions(rest_.substr(at));
      if (!extensionEnd) return needMore();
      if (*extensionEnd == std::string_view::npos) return stop("invalid-chunk");
      at += *extensionEnd;
      if (rest_.size() < at + 2) {
        return rest_.substr(at) == "\r" || at == rest_.size() ? needMore() : stop("invalid-chunk");
      }
      if (rest_.substr(at, 2) != "\r\n") return stop("invalid-chunk");
      at += 2;
      if (size >= hugeLength) {
        meet("huge-length");
        return needMore();
      }
      if (size == 0) {
        rest_.remove_prefix(at);
        const Step trailers = readFields(request_.trailers, false);
        for (const Field& field : request_.trailers) {
          if (field.name == "content-length" || field.name == "transfer-encoding") {
            meet("framing-field-in-trailer");
          }
        }
        return trailers;
      }
      if (rest_.size() - at < size) return needMore();
      request_.body += rest_.substr(at, size);
      at += size;
      const std::string_view end = rest_.substr(at, 2);
      if (end != std::string_view("\r\n").substr(0, end.size())) return stop("invalid-chunk");
      if (end.size() < 2) return needMore();
      rest_.remove_prefix(at + 2);
    }
  }

  // The length of the chunk extensions at the start of text:
  //   *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] )
  // npos if they are malformed, nothing if text ends inside them.
  static std::optional<std::size_t> chunkExtensions(std::string_view text) {
    std::size_t at = 0;
    const auto skipBlanks = [&] {
      while (at < text.size() && isBlank(text[at])) ++at;
    };
    const auto token = [&] {
      const std::size_t from = at;
      while (at < text.size() && isTokenChar(text[at])) ++at;
      return at > from;
    };
    for (;;) {
      const std::size_t before = at;
      skipBlanks();
      if (at == text.size()) return std::nullopt;
      if (text[at] != ';') {
        // Blanks must lead to a ';'.
        return at == before ? std::optional<std::size_t>(at)
                            : std::optional<std::size_t>(std::string_view::npos);
      }
      ++at;
      skipBlanks();
      if (!token())
        return at == text.size() ? std::nullopt
                                 : std::optional<std::size_t>(std::string_view::npos);
      const std::size_t afterName = at;
      skipBlanks();
      if (at == text.size()) return std::nullopt;
      if (text[at] != '=') {
        at = afterName;
        continue;
      }
      ++at;
      skipBlanks();
      if (at == text.size()) return std::nullopt;
      if (text[at] == '"') {
        for (++at;; ++at) {
          if (at >= text.size()) return std::nullopt;
          const auto byte = static_cast<unsigned char>(text[at]);
          if (text[at] == '"') break;
          if (text[at] == '\\') {
            if (++at >= text.size()) return std::nullopt;
            const auto escaped = static_cast<unsigned char>(text[at]);
            if ((escaped < 0x20 && text[at] != '\t') || escaped == 0x7f)
              return std::string_view::npos;
          } else if ((byte < 0x20 && text[at] != '\t') || byte == 0x7f) {
            return std::string_view::npos;
          }
        }
        ++at;
      } else if (!token()) {
        return at == text.size() ? std::nullopt
                                 : std::optional<std::size_t>(std::string_view::npos);
      }
    }
  }

  enum class Framing { none, length, chunked };

  std::string_view rest_;
  RfcReading reading_;
  ParsedRequest request_;
  std::vector<const Rule*> met_;
  Framing framing_ = Framing::none;
  std::uint64_t length_ = 0;
};

}  // namespace

RfcReading readByRfc(std::string_view stream) {
  return Reader(stream).read();
}

}  // namespace vorl::framing
