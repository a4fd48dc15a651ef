/*
 * Makes one stream of HTTP requests from a seed and an index, with the verdict a parser must reach
 * where that is certain. A Draft carries the work: requests are built as pieces of text, up to
 * three mutators are drawn, those of the requests stage change the pieces, render writes them out,
 * and those of the bytes stage, then the cut, change what was written. The expected verdict comes
 * from the pieces once the requests stage is over, and only if each drawn mutator keeps the stream
 * well formed. Choices share the draft's one Random, so adding or reordering a draw shifts the
 * later ones.
 */
#include "fuzz/framing/generator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <utility>

namespace vorl::framing {

namespace {

// splitmix64: fast, and varied enough for choosing among a few cases.
class Random {
 public:
  // Zero is as good a seed as another, since next adds its step before it mixes.
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // The state only moves on by a fixed odd step, so it passes through all 2^64 values before it
  // repeats; the mixing is done on a copy and does not feed back into the state.
  std::uint64_t next() {
    std::uint64_t z = state_ += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  // A number below bound (which is small), or 0 when bound is 0.
  std::size_t below(std::size_t bound) { return (next() >> 32) * bound >> 32; }
  // Both ends are included. high must not be below low: one less gives a bound of 0 and so low
  // itself, and anything lower wraps to a huge bound.
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  // below(100) gives 0 to 99, so 0 percent never holds and 100 always does. Either way one number
  // is drawn.
  bool chance(unsigned percent) { return below(100) < percent; }

  // The items must not be empty, since below(0) is 0 and the first item would be read regardless.
  // The result is a reference, so a caller can change the piece in place, until its container
  // grows.
  template <typename Items>
  auto& pick(Items& items) {
    return items[below(std::size(items))];
  }

 private:
  std::uint64_t state_;
};

// One draw of a fresh generator, used as a hash to turn related numbers into unrelated seeds.
std::uint64_t mix(std::uint64_t value) {
  return Random(value).next();
}

// Folds ASCII letters only, whatever the locale, and compares other bytes as they are. Texts of
// different lengths are not equal, so a field name with a blank added to it no longer matches.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Returns a view into the text it was given, so it lasts no longer than that text. Text made of
// blanks alone gives an empty view.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A 64-bit number has at most 20 decimal digits, so the array has room for it and the conversion's
// error needs no look.
std::string decimal(std::size_t number) {
  std::array<char, 24> digits;
  return {digits.data(), std::to_chars(digits.begin(), digits.end(), number).ptr};
}

// Gives no prefix and no leading zeros: 26 is 1a, or 1A with upper, and 0 is a single 0.
std::string hex(std::size_t number, bool upper) {
  std::array<char, 24> digits;
  std::string text(digits.data(), std::to_chars(digits.begin(), digits.end(), number, 16).ptr);
  // The digits 0 to 9 sort below 'a' and stay as they are, so only the letters move.
  if (upper)
    std::ranges::transform(text, text.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
  return text;
}

// 2^64 + number in decimal: a length that wraps to number in 64 bits.
std::string wrappedDecimal(std::size_t number) {
  std::string digits = "18446744073709551616";
  // Adds from the last digit leftwards. For 25: 6 + 5 is 11, so 1 is written and number grows from
  // 25 to 35, which the division makes 3; then 1 + 3 writes 4 and number is used up. The end
  // changes from 616 to 641.
  for (std::size_t at = digits.size(); number > 0 && at-- > 0; number /= 10) {
    const std::size_t sum = static_cast<std::size_t>(digits[at] - '0') + number % 10;
    digits[at] = static_cast<char>('0' + sum % 10);
    number += sum / 10 * 10;  // the carry, in the next digit
  }
  return digits;
}

// Flips the case of about half the letters, using one random bit for each character.
std::string randomCase(Random& random, std::string_view text) {
  std::string result(text);
  std::uint64_t bits = random.next();
  for (std::size_t i = 0; i < result.size(); ++i, bits >>= 1) {
    // The first draw serves characters 0 to 62 and each later one the next 64, so the shifted bits
    // do not run out on a long text.
    if (i % 64 == 63) bits = random.next();
    const char c = result[i];
    // Both tests look at c, the character as it was, so a letter raised here is not lowered again
    // by the next line.
    if ((bits & 1) && c >= 'a' && c <= 'z') result[i] = static_cast<char>(c - 32);
    if ((bits & 1) && c >= 'A' && c <= 'Z') result[i] = static_cast<char>(c + 32);
  }
  return result;
}

// Requests as the pieces of their text, each line's blanks and end apart
// from its content, so that a mutator changes one piece and the rest is
// written as it was.
struct FieldLine {
  std::string name;
  std::string separator;  // the colon and the blanks after it
  std::string value;
  std::string end;  // blanks after the value, and the line's end
};

// size is the text a parser reads and length is what render takes from the body. Keeping them
// apart lets a mutator misstate the size while the data is still written in full.
struct Chunk {
  std::string size;  // as written
  std::string extension;
  std::string sizeEnd = "\r\n";
  std::size_t length = 0;  // of the data, taken in turn from the body
  std::string dataEnd = "\r\n";
};

// Decides how render writes the body: chunked goes through the chunks, while none and length both
// write the body as it is. The fields that announce the framing are ordinary lines in fields and
// have to be kept in step with this.
enum class Framing { none, length, chunked };

// In a well-formed request the framing, its field lines, the chunks and trailersEnd agree with
// each other and with the body. frameByLength and frameByChunks set them together; code that
// changes the body must run one of them, or chunkBody, again unless a mismatch is wanted.
struct Request {
  std::string prefix;  // bytes before the request line
  std::string method;
  std::string target;
  std::string version;
  std::string lineEnd = "\r\n";
  std::vector<FieldLine> fields;
  std::string headEnd = "\r\n";
  Framing framing = Framing::none;
  std::string body;           // the content, before any transfer coding
  std::vector<Chunk> chunks;  // when chunked: the last chunk too, with no data
  std::vector<FieldLine> trailers;
  std::string trailersEnd;  // when chunked: the blank line after the trailers
  std::string suffix;       // bytes after the message
};

// Where a request lies in the rendered stream.
struct Placement {
  std::size_t start;    // of the request line
  std::size_t headEnd;  // just after the blank line
  // Counts the suffix in, while start leaves the prefix out, so a gap can lie between one
  // request's end and the next one's start.
  std::size_t end;
};

// What one call of generateStream works on, and all that a mutator is handed. Until render has
// run, bytes and placements are empty; after it, changes to requests no longer reach the stream.
// The placements are not updated when the bytes change, so code that uses them limits them to the
// current size.
struct Draft {
  Random random;
  std::vector<Request> requests;
  std::string bytes;
  std::vector<Placement> placements;
};

// Repeated entries set the odds: GET comes up three times in seven.
constexpr std::string_view plainMethods[] = {"GET",    "GET",     "GET",  "HEAD",
                                             "DELETE", "OPTIONS", "PURGE"};
// Also the list that hasBodyMethod checks against, so a method added here counts as one that may
// carry content.
constexpr std::string_view bodyMethods[] = {"POST",     "POST",     "PUT",     "PATCH",
                                            "PROPFIND", "M-SEARCH", "X-Sync_2"};
constexpr std::string_view pathSegments[] = {"index.html", "api",     "v1",        "items",
                                             "a-b_c.~d",   "%7Euser", "caf%C3%A9", "x;y=z",
                                             "@me",        "a:b",     "42",        "!$&'()*+,="};
constexpr std::string_view queries[] = {"q=1", "a=b&c=d", "x=%20y", "empty=", "flag", "p=/a?b"};
constexpr std::string_view hosts[] = {"localhost",  "example.test:8080", "127.0.0.1",
                                      "[::1]:8080", "vorl.example",      "localhost:80"};

struct FieldChoice {
  std::string_view name;
  std::string_view value;
};
// None of these frames the body or bears on whether the connection stays open, so they can be
// added in any number, the same one twice included, and the request stays well formed.
constexpr FieldChoice ordinaryFields[] = {
    {"Accept", "*/*"},
    {"Accept", "text/html, application/json;q=0.9"},
    {"User-Agent", "vorl-test/1.0 (fuzz; +http://localhost/)"},
    {"Accept-Encoding", "gzip, deflate"},
    {"Accept-Language", "en-GB, fr;q=0.5"},
    {"Cache-Control", "no-cache"},
    {"X-Request-Id", "7f3a9c"},
    {"X-Note", "\"quoted, with a comma\""},
    {"Cookie", "a=b; c=d"},
    {"Referer", "http://localhost/from"},
    {"If-None-Match", "\"v1\""},
    {"X-Empty", ""},
    {"X-Tabs", "a\tb"},
    {"Content-Type", "text/plain; charset=utf-8"},
};
// Well-formed requests take their trailers from here, so no name that frames a message or routes
// it belongs in this list; the mutator trailer:framing-field has its own.
constexpr FieldChoice trailerFields[] = {
    {"X-Checksum", "9a0364b9e99bb480dd25e1f0284c8555"},
    {"X-Trailer-Note", "\"done\""},
    {"Server-Timing", "db;dur=53"},
};
constexpr std::string_view validExtensions[] = {";a=b", ";name", ";a=\"q s\"", ";x-ext=1;y"};
// A single space is listed three times in six to make it the usual case; the other forms are just
// as valid.
constexpr std::string_view blanksAfterColon[] = {"", " ", " ", " ", "  ", "\t"};
constexpr std::string_view blanksAfterValue[] = {"", "", "", "", " ", "\t"};
// Content that looks like framing, so that a misread length shows.
constexpr std::string_view lookalike = "0\r\n\r\nGET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Compares exactly, since method names are case-sensitive.
bool hasBodyMethod(std::string_view method) {
  return std::ranges::find(bodyMethods, method) != std::end(bodyMethods);
}

// Gives the first line of that name, or null when there is none. The pointer goes into the vector,
// so it must not be used after a line has been added or removed.
FieldLine* findField(std::vector<FieldLine>& fields, std::string_view name) {
  const auto field = std::ranges::find_if(
      fields, [&](const FieldLine& line) { return equalsIgnoringCase(line.name, name); });
  return field == fields.end() ? nullptr : &*field;
}

// Takes out each line of that name, not just the first, since an earlier mutator may have added a
// second.
void removeFields(std::vector<FieldLine>& fields, std::string_view name) {
  std::erase_if(fields, [&](const FieldLine& line) { return equalsIgnoringCase(line.name, name); });
}

// Adds a field line at a random place (swapping the line there to the end),
// with optional blanks around its value.
FieldLine& addLine(Random& random, std::vector<FieldLine>& fields, std::string_view name,
                   std::string_view value) {
  // Made whole before fields grows, since value may lie in one of them.
  FieldLine line{std::string(name), ":", std::string(value), std::string()};
  line.separator += random.pick(blanksAfterColon);
  line.end = random.pick(blanksAfterValue);
  line.end += "\r\n";
  fields.push_back(std::move(line));
  // The list holds at least the new line, so there is a place to draw. If the new line draws its
  // own place, it stays at the end.
  FieldLine& place = fields[random.below(fields.size())];
  std::swap(place, fields.back());
  // The reference lets a caller go on to alter the line just added, as the trailer mutators do. It
  // holds until the list next grows or is reordered.
  return place;
}

// One kind is drawn for the whole body: plain text, bytes of any value, or the lookalike request
// repeated to the length asked for.
std::string content(Random& random, std::size_t length) {
  static constexpr std::string_view text =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  std::string bytes(length, '\0');
  const std::size_t kind = random.below(3);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < length; ++i, bits >>= 8) {
    // One draw supplies eight bytes, taken from the low end by the shift in the loop.
    if (i % 8 == 0) bits = random.next();
    // The text has exactly 64 characters, so six bits index it without going past the end.
    if (kind == 0) bytes[i] = text[bits & 63];
    if (kind == 1) bytes[i] = static_cast<char>(bits & 0xff);
    if (kind == 2) bytes[i] = lookalike[i % lookalike.size()];
  }
  return bytes;
}

// Each chance applies to what the earlier ones left: 10 percent are empty, about 50 percent have
// up to 32 bytes, about 30 percent up to 256, and the last 10 percent up to 1024.
std::size_t bodyLength(Random& random) {
  if (random.chance(10)) return 0;
  if (random.chance(55)) return random.between(1, 32);
  if (random.chance(75)) return random.between(33, 256);
  return random.between(257, 1024);
}

std::string makeTarget(Random& random) {
  std::string target;
  for (std::size_t segments = random.below(4); segments > 0; --segments) {
    target += '/';
    target += random.pick(pathSegments);
  }
  // With no segments the path still needs its slash, so the target is then "/" alone; otherwise
  // one in ten gets a slash at the end.
  if (target.empty() || random.chance(10)) target += '/';
  if (random.chance(30)) {
    target += '?';
    target += random.pick(queries);
  }
  return target;
}

// Splits the body into chunks of random sizes, the size in hex of either
// case, some with extensions; then the last chunk.
void chunkBody(Random& random, Request& request) {
  // Starting afresh lets this run on a request that is chunked already, as the rechunk mutator
  // does. Trailers are left as they are.
  request.chunks.clear();
  const bool upper = random.chance(50);
  std::size_t left = request.body.size();
  // There are never more pieces than bytes, because a piece without data would have size 0 and end
  // the body early. An empty body gets no data chunk, only the last one.
  for (std::size_t pieces = std::min<std::size_t>(left, random.between(1, 4)); pieces > 0;
       --pieces) {
    // Leaves at least one byte for each piece still to come, and the final piece takes the rest.
    // With 10 bytes in 3 pieces the first gets 1 to 8; if it takes 5, the second gets 1 to 4.
    const std::size_t length = pieces == 1 ? left : random.between(1, left - (pieces - 1));
    left -= length;
    Chunk& chunk = request.chunks.emplace_back();
    chunk.size = hex(length, upper);
    chunk.length = length;
    if (random.chance(10)) chunk.extension = random.pick(validExtensions);
  }
  Chunk& last = request.chunks.emplace_back();
  // A size may be written with several zeros, and they still mean the last chunk.
  last.size = random.chance(90) ? "0" : "000";
  // No data means no line end after it. The blank line that closes the message is trailersEnd,
  // written after the trailers.
  last.dataEnd.clear();
  if (random.chance(5)) last.extension = random.pick(validExtensions);
}

// Turns a request of any framing into one framed by length. It must be run again whenever the body
// changes, unless the length is meant to be wrong.
void frameByLength(Random& random, Request& request) {
  removeFields(request.fields, "transfer-encoding");
  request.chunks.clear();
  // Trailers exist only in chunked coding. render would skip them here, but expectedVerdict would
  // still list them.
  request.trailers.clear();
  request.trailersEnd.clear();
  FieldLine* length = findField(request.fields, "content-length");
  if (!length) length = &addLine(random, request.fields, "Content-Length", "");
  // A Content-Length line that was there already keeps its place and its blanks, and gets only a
  // new value.
  length->value = decimal(request.body.size());
  request.framing = Framing::length;
}

// Chunked coding is HTTP/1.1's: an HTTP/1.0 request becomes one.
void frameByChunks(Random& random, Request& request) {
  // Raising the version also changes what keepsConnection answers, because HTTP/1.1 stays open by
  // default. It also makes a Host field compulsory, hence the check below.
  if (request.version == "HTTP/1.0") {
    request.version = "HTTP/1.1";
    if (!findField(request.fields, "host")) addLine(random, request.fields, "Host", "localhost");
  }
  // A sender must not give a length next to a transfer coding, so the length goes before the
  // coding is announced.
  removeFields(request.fields, "content-length");
  if (!findField(request.fields, "transfer-encoding")) {
    addLine(random, request.fields, "Transfer-Encoding", "chunked");
  }
  chunkBody(random, request);
  request.trailersEnd = "\r\n";
  request.framing = Framing::chunked;
}

// Gives the request some content, so that a mutator has a body to work on.
void ensureBody(Random& random, Request& request) {
  if (!request.body.empty()) return;
  // A method from plainMethods gives way to POST, so that the content does not hang on a method
  // such as GET, which gives it no meaning.
  if (!hasBodyMethod(request.method)) request.method = "POST";
  request.body = content(random, random.between(1, 48));
  // The sizes on record were made for the empty body, so they have to be written anew. A request
  // with no framing yet takes the length branch.
  if (request.framing == Framing::chunked) {
    chunkBody(random, request);
  } else {
    frameByLength(random, request);
  }
}

// HTTP/1.1 keeps the connection unless told to close it, HTTP/1.0 only when
// asked to keep it.
bool keepsConnection(const Request& request) {
  // Both flags gather over each Connection line and each option in it, because a request may carry
  // several lines and each may be a list.
  bool close = false;
  bool keepAlive = false;
  for (const FieldLine& field : request.fields) {
    if (!equalsIgnoringCase(field.name, "connection")) continue;
    std::string_view options = field.value;
    while (!options.empty()) {
      // Without a further comma find gives npos, which is cut down to what is left; the removal
      // below is limited likewise. "close, x" is read as "close", then "x", and then the loop
      // ends.
      const std::size_t comma = std::min(options.find(','), options.size());
      const std::string_view option = trimBlanks(options.substr(0, comma));
      close |= equalsIgnoringCase(option, "close");
      keepAlive |= equalsIgnoringCase(option, "keep-alive");
      options.remove_prefix(std::min(comma + 1, options.size()));
    }
  }
  // close wins over keep-alive. A version that is not exactly HTTP/1.1, such as one a version
  // mutator wrote, is treated like HTTP/1.0.
  return !close && (request.version == "HTTP/1.1" || keepAlive);
}

// One of the requests a parser reads: those up to the first that ends the
// connection, since a change past it would go unseen.
Request& anyRequest(Draft& draft) {
  // The test itself moves read on, so the request that ends the connection is counted in. With
  // three requests of which the second closes, read ends at 2 and either of the first two can be
  // drawn. A draft has at least one request, so read is at least 1.
  std::size_t read = 0;
  while (read < draft.requests.size() && keepsConnection(draft.requests[read++])) {
  }
  return draft.requests[draft.random.below(read)];
}

// The request returned has a body of at least one byte and is framed by length, whatever it was
// before; its method may have become POST. Mutators that misstate the length rely on this.
Request& lengthRequest(Draft& draft) {
  Request& request = anyRequest(draft);
  ensureBody(draft.random, request);
  if (request.framing != Framing::length) frameByLength(draft.random, request);
  return request;
}

Request& chunkedRequest(Draft& draft) {
  Request& request = anyRequest(draft);
  ensureBody(draft.random, request);
  // A request that is chunked already is not chunked again, so what an earlier mutator did to its
  // chunks stays and the changes add up.
  if (request.framing != Framing::chunked) frameByChunks(draft.random, request);
  return request;
}

// The request's Content-Length or Transfer-Encoding field, added anew when
// an earlier mutator moved or renamed it.
FieldLine& framingField(Random& random, Request& request, std::string_view name,
                        std::string_view value) {
  // value is used only if the line has to be added; a line that is found keeps the value it has,
  // even one an earlier mutator changed.
  FieldLine* field = findField(request.fields, name);
  return field ? *field : addLine(random, request.fields, name, value);
}

FieldLine& lengthField(Random& random, Request& request) {
  // The text from decimal lives until the call has returned, which is long enough because addLine
  // copies it.
  return framingField(random, request, "Content-Length", decimal(request.body.size()));
}

// Draws the request as well. A mutator that also needs the request should get it from
// lengthRequest and use the other overload, since a second draw might land on another request.
FieldLine& lengthField(Draft& draft) {
  return lengthField(draft.random, lengthRequest(draft));
}

FieldLine& codingField(Draft& draft) {
  return framingField(draft.random, chunkedRequest(draft), "Transfer-Encoding", "chunked");
}

// A chunk that carries data (chunkedRequest leaves at least one).
Chunk& dataChunk(Draft& draft, Request& request) {
  // The last chunk is left out by taking one from the count. Without a data chunk the bound would
  // be 0 and the last chunk itself would come back, so the request must be chunked and have a
  // body.
  return request.chunks[draft.random.below(request.chunks.size() - 1)];
}

// A field line of the request, adding one when it has none.
FieldLine& anyField(Draft& draft, Request& request) {
  if (request.fields.empty()) addLine(draft.random, request.fields, "X-Added", "1");
  // The reference goes into the request's list, so a mutator must copy the line's text elsewhere
  // before it erases the line.
  return draft.random.pick(request.fields);
}

// The number with a character inside it, after a leading zero when it has
// one digit.
std::string splitNumber(Random& random, std::string number, char inside) {
  while (number.size() < 2) number.insert(0, 1, '0');
  // The place is never at either end, where a blank could pass for optional whitespace. 7 is first
  // made 07 and then 0_7; 120 becomes 1_20 or 12_0. An empty number becomes 0_0.
  number.insert(random.between(1, number.size() - 1), 1, inside);
  return number;
}

std::string hugeNumber(Random& random, std::string_view digits) {
  std::string number(random.between(20, 40), '0');
  for (char& digit : number) digit = random.pick(digits);
  // The first digit is the highest one, 9 or f, so even the shortest number, of 20 digits, is too
  // large for 64 bits in decimal as in hex.
  number[0] = digits.back();
  return number;
}

// Ends a field line (its blanks after the value kept) with lineEnd.
void endLineWith(FieldLine& field, std::string_view lineEnd) {
  while (field.end.ends_with('\r') || field.end.ends_with('\n')) field.end.pop_back();
  field.end += lineEnd;
}

// Adds no colon and no line end of its own, since both are in the pieces, so a line that a mutator
// has broken comes out broken in just that way.
void appendLine(std::string& out, const FieldLine& field) {
  out += field.name;
  out += field.separator;
  out += field.value;
  out += field.end;
}

// What this returns is well formed; breaking it is left to the mutators. The head is filled before
// the body is framed, because framing looks for fields that are there and adds those that are
// missing.
Request makeRequest(Random& random) {
  Request request;
  request.fields.reserve(12);
  const bool http10 = random.chance(15);
  const bool withBody = random.chance(45);
  request.method = withBody ? random.pick(bodyMethods) : random.pick(plainMethods);
  request.target = makeTarget(random);
  request.version = http10 ? "HTTP/1.0" : "HTTP/1.1";
  // HTTP/1.1 requires a Host field and HTTP/1.0 does not, so only the older version goes without
  // at times.
  if (!http10 || random.chance(50)) addLine(random, request.fields, "Host", random.pick(hosts));
  // One request in twenty gets 10 to 30 extra fields, so that long heads turn up too.
  if (random.chance(5)) {
    for (std::size_t n = random.between(10, 30); n > 0; --n) {
      addLine(random, request.fields, "X-Extra-" + decimal(n), "value " + decimal(n));
    }
  }
  for (std::size_t n = random.below(6); n > 0; --n) {
    const FieldChoice& field = random.pick(ordinaryFields);
    addLine(random, request.fields, field.name, field.value);
  }
  // Both spellings are used because connection options are compared without regard to case. close
  // appears only with HTTP/1.1, where it changes the default, and keep-alive mostly with HTTP/1.0,
  // where it does the same.
  if (http10 && random.chance(50)) {
    addLine(random, request.fields, "Connection", random.chance(80) ? "keep-alive" : "Keep-Alive");
  } else if (!http10 && random.chance(12)) {
    addLine(random, request.fields, "Connection", random.chance(80) ? "close" : "Close");
  } else if (!http10 && random.chance(5)) {
    addLine(random, request.fields, "Connection", "keep-alive");
  }
  if (withBody) {
    request.body = content(random, bodyLength(random));
    // An HTTP/1.0 request is framed by length, because frameByChunks would turn it into HTTP/1.1.
    if (!http10 && random.chance(40)) {
      frameByChunks(random, request);
      for (std::size_t n = random.chance(15) ? random.between(1, 2) : 0; n > 0; --n) {
        const FieldChoice& field = random.pick(trailerFields);
        addLine(random, request.trailers, field.name, field.value);
      }
    } else {
      frameByLength(random, request);
    }
  } else if (random.chance(5)) {
    // The body is empty here, so this writes a Content-Length of 0 on a method that usually has
    // none.
    frameByLength(random, request);
  }
  if (request.framing == Framing::length && random.chance(10)) {
    // Leading zeros do not alter the number: 42 written as 0042 still frames 42 bytes.
    lengthField(random, request).value.insert(0, random.between(1, 3), '0');
  }
  for (FieldLine& field : request.fields) {
    // Lookups ignore case, so mutators still find a field after its name has been respelled.
    if (random.chance(15)) field.name = randomCase(random, field.name);
  }
  return request;
}

std::vector<Request> makeRequests(Random& random) {
  // Half the streams have one request, three in ten have two and one in five has three.
  const std::size_t count = random.chance(50) ? 1 : random.chance(60) ? 2 : 3;
  std::vector<Request> requests;
  requests.reserve(count);
  for (std::size_t n = 0; n < count; ++n) requests.push_back(makeRequest(random));
  return requests;
}

// Runs once per draft, between the two stages, since it appends to bytes and placements. It writes
// the pieces exactly as they stand and checks nothing.
void render(Draft& draft) {
  std::string& out = draft.bytes;
  std::size_t estimate = 0;
  for (const Request& request : draft.requests) {
    // A rough guess that only sets the space reserved; a wrong one costs at most a reallocation.
    estimate += 128 + 64 * request.fields.size() + 16 * request.chunks.size() + request.body.size();
  }
  out.reserve(estimate);
  draft.placements.reserve(draft.requests.size());
  for (const Request& request : draft.requests) {
    out += request.prefix;
    // Taken after the prefix, so that byte changes aimed at the head start at the request line,
    // not at the empty lines or stray fields before it.
    Placement placement{out.size(), 0, 0};
    out += request.method;
    out += ' ';
    out += request.target;
    out += ' ';
    out += request.version;
    out += request.lineEnd;
    for (const FieldLine& field : request.fields) appendLine(out, field);
    out += request.headEnd;
    placement.headEnd = out.size();
    if (request.framing == Framing::chunked) {
      std::string_view data = request.body;
      for (const Chunk& chunk : request.chunks) {
        out += chunk.size;
        out += chunk.extension;
        out += chunk.sizeEnd;
        // The lengths are taken from the body in turn and stop at its end. With a body of 7 bytes
        // and lengths 3, 4 and 0, the chunks get the first three bytes, the next four, and none.
        out += data.substr(0, chunk.length);
        data.remove_prefix(std::min(chunk.length, data.size()));
        out += chunk.dataEnd;
      }
      for (const FieldLine& field : request.trailers) appendLine(out, field);
      out += request.trailersEnd;
    } else {
      out += request.body;
    }
    out += request.suffix;
    placement.end = out.size();
    draft.placements.push_back(placement);
  }
}

// What every parser must make of well-formed requests: each one, up to the
// first that ends the connection (what follows it is not read), and none of
// a last request that was cut short.
Verdict expectedVerdict(const std::vector<Request>& requests, bool cut) {
  Verdict verdict;
  for (std::size_t n = 0; n < requests.size(); ++n) {
    // A cut request is not listed, while the complete ones before it are. If an earlier request
    // closes the connection, the loop has already ended and the cut changes nothing.
    if (cut && n + 1 == requests.size()) {
      verdict.ending = Ending::incomplete;
      break;
    }
    const Request& request = requests[n];
    ParsedRequest& parsed = verdict.requests.emplace_back();
    parsed.method = request.method;
    parsed.target = request.target;
    // Two values are enough, because a mutator that writes another version marks the stream as not
    // well formed and this function is then not called.
    parsed.version = request.version == "HTTP/1.0" ? 10 : 11;
    for (const FieldLine& field : request.fields) addField(parsed.fields, field.name, field.value);
    // The body before it was split into chunks, which is what a parser should hand on after
    // decoding.
    parsed.body = request.body;
    for (const FieldLine& field : request.trailers) {
      addField(parsed.trailers, field.name, field.value);
    }
    parsed.keepAlive = keepsConnection(request);
    if (!parsed.keepAlive) break;
  }
  return verdict;
}

// A point in the stream, mostly within a request's head, where parsers'
// rules are most numerous.
std::size_t headPoint(Draft& draft) {
  const std::size_t size = draft.bytes.size();
  // The bound is one past the size, so the very end of the stream can be drawn too, as a place to
  // insert.
  if (draft.random.chance(30)) return draft.random.below(size + 1);
  const Placement& placement = draft.random.pick(draft.placements);
  // The placements were noted by render, and a byte mutator may have shortened the stream since,
  // hence the limit.
  return std::min(draft.random.between(placement.start, placement.headEnd), size);
}

// A byte of the stream, mostly within a head.
std::size_t headByte(Draft& draft) {
  // A point may be the end, where there is no byte, so it is pulled back by one. The stream is not
  // empty: it holds at least one request line, and at most three bytes can have been deleted.
  return std::min(headPoint(draft), draft.bytes.size() - 1);
}

void insertAtHead(Draft& draft, std::string_view text) {
  draft.bytes.insert(headPoint(draft), text);
}

// Tells generateStream when to apply a mutator: on the pieces before render, or on the written
// bytes after it. One run at the wrong time would be without effect or find no bytes to change.
enum class Stage { requests, bytes };

struct Mutator {
  std::string_view name;
  // True promises that the expected verdict, worked out from the changed requests, still holds. If
  // it is set wrongly, the differential check reports a disagreement between the generator and the
  // RFC's reading.
  bool keepsWellFormed;
  Stage stage;
  void (*apply)(Draft&);
};

// Each mutator changes one thing: the name says what. Those that keep the
// stream well formed change the requests so that the expected verdict, made
// from them, still holds.
constexpr Mutator mutators[] = {
    // Well formed still.
    {"rechunk", true, Stage::requests,
     [](Draft& d) { chunkBody(d.random, chunkedRequest(d)); }},
    {"to-chunked", true, Stage::requests,
     [](Draft& d) { frameByChunks(d.random, lengthRequest(d)); }},
    {"to-length", true, Stage::requests,
     [](Draft& d) { frameByLength(d.random, chunkedRequest(d)); }},
    {"name-case", true, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       for (FieldLine& field : request.fields) field.name = randomCase(d.random, field.name);
       for (FieldLine& field : request.trailers) field.name = randomCase(d.random, field.name);
     }},
    {"swap", true, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       while (request.fields.size() < 2) addLine(d.random, request.fields, "X-Added", "1");
       const std::size_t first = d.random.below(request.fields.size());
       // An offset of 1 to size - 1 around the list cannot come back to the first line. With 5
       // lines, first 3 and offset 4, the second is (3 + 4) % 5 = 2.
       const std::size_t second =
           (first + d.random.between(1, request.fields.size() - 1)) % request.fields.size();
       std::swap(request.fields[first], request.fields[second]);
     }},
    {"te:case", true, Stage::requests,
     [](Draft& d) {
       // Names of transfer codings are compared without regard to case, so this is still chunked.
       codingField(d).value = d.random.chance(50) ? "CHUNKED" : "Chunked";
     }},
    {"te:blanks", true, Stage::requests,
     [](Draft& d) {
       FieldLine& field = codingField(d);
       // Replaces the whole piece, so the new text has to bring its own colon, as the line below
       // brings its own CRLF.
       field.separator = d.random.chance(50) ? ":\t" : ":  ";
       field.end = d.random.chance(50) ? " \t\r\n" : "  \r\n";
     }},
    // Empty list elements are to be ignored.
    {"te:empty-elements", true, Stage::requests,
     [](Draft& d) {
       static constexpr std::string_view lists[] = {", chunked", "chunked,", ",, chunked",
                                                    "chunked , ,"};
       codingField(d).value = d.random.pick(lists);
     }},
    {"length:zeros", true, Stage::requests,
     [](Draft& d) { lengthField(d).value.insert(0, d.random.between(1, 3), '0'); }},
    {"length:long-zeros", true, Stage::requests,
     [](Draft& d) {
       // More digits than a 64-bit number can have, though the value is unchanged: a parser that
       // limits the count of digits and not the value shows itself here.
       lengthField(d).value.insert(0, d.random.between(20, 60), '0');
     }},
    {"chunk-size:zeros", true, Stage::requests,
     [](Draft& d) {
       // The last chunk can be drawn too; its size stays zero with more zeros in front.
       d.random.pick(chunkedRequest(d).chunks).size.insert(0, d.random.between(1, 3), '0');
     }},
    {"chunk-size:long-zeros", true, Stage::requests,
     [](Draft& d) {
       d.random.pick(chunkedRequest(d).chunks).size.insert(0, d.random.between(20, 60), '0');
     }},
    {"chunk-ext:quoted", true, Stage::requests,
     [](Draft& d) {
       d.random.pick(chunkedRequest(d).chunks).extension =
           d.random.chance(50) ? ";a=\"q s\"" : ";name=\"v;x=y\"";
     }},
    {"chunk-ext:quoted-pair", true, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a=\"x\\\"y\\\\z\""; }},
    // Blanks around the extension's parts are allowed (and to be removed).
    {"chunk-ext:blanks", true, Stage::requests,
     [](Draft& d) {
       d.random.pick(chunkedRequest(d).chunks).extension =
           d.random.chance(50) ? " ; a = b" : "\t;a=\t\"c\"";
     }},
    {"chunk-ext:several", true, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a;b=c;d=\"e\""; }},
    {"trailer:valid", true, Stage::requests,
     [](Draft& d) {
       const FieldChoice& field = d.random.pick(trailerFields);
       addLine(d.random, chunkedRequest(d).trailers, field.name, field.value);
     }},
    {"target:absolute-form", true, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       // Only a target that starts with a slash is changed, so drawing this mutator twice does not
       // put a second scheme and host in front.
       if (!request.target.starts_with('/')) return;
       const FieldLine* host = findField(request.fields, "host");
       request.target.insert(0, host ? host->value : std::string(d.random.pick(hosts)));
       request.target.insert(0, "http://");
     }},

    // Fields that frame the body twice, or name two hosts.
    {"header:length-same", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       addLine(d.random, request.fields, "Content-Length", lengthField(d.random, request).value);
     }},
    {"header:length-other", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       // Always 1 to 5 more than the body has, so the two lengths end the message at different
       // places.
       addLine(d.random, request.fields, "Content-Length",
               decimal(request.body.size() + d.random.between(1, 5)));
     }},
    {"header:transfer-encoding", false, Stage::requests,
     [](Draft& d) {
       addLine(d.random, lengthRequest(d).fields, "Transfer-Encoding", "chunked");
     }},
    {"header:host-second", false, Stage::requests,
     [](Draft& d) { addLine(d.random, anyRequest(d).fields, "Host", d.random.pick(hosts)); }},

    // A field line taken out of the head and put before the request line ends.
    {"move:before-request-line", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       FieldLine& field = anyField(d, request);
       appendLine(request.prefix, field);
       // The line is found by its address, since another may have the same text. This comes last
       // because it ends the life of field, which the line above still reads.
       std::erase_if(request.fields, [&](const FieldLine& line) { return &line == &field; });
     }},
    {"move:into-request-line", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       FieldLine& field = anyField(d, request);
       // Goes in before the CRLF, so the line reads like "HTTP/1.1 Host: localhost". The field's
       // own line end is not carried over, or the request line would be split.
       request.lineEnd.insert(0, " " + field.name + field.separator + field.value);
       std::erase_if(request.fields, [&](const FieldLine& line) { return &line == &field; });
     }},
    {"move:before-version", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       FieldLine& field = anyField(d, request);
       // Either the field stands between target and version on the one line, or the request line
       // breaks after the target and the version is left on a line of its own after the field,
       // behind a space.
       if (d.random.chance(50)) {
         request.target += " " + field.name + field.separator + field.value;
       } else {
         request.target += "\r\n";
         appendLine(request.target, field);
       }
       std::erase_if(request.fields, [&](const FieldLine& line) { return &line == &field; });
     }},

    // Where one request ends and the next begins.
    {"boundary:no-head-end", false, Stage::requests,
     [](Draft& d) { anyRequest(d).headEnd.clear(); }},
    {"boundary:body-extra", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       ensureBody(d.random, request);
       const std::string extra = content(d.random, d.random.between(1, 8));
       if (request.framing == Framing::chunked) {
         // The stated size is not touched, so the extra bytes stand where the CRLF after the data
         // should be.
         dataChunk(d, request).dataEnd.insert(0, extra);
       } else {
         // After a body framed by length, the extra bytes come where the next request should
         // begin.
         request.suffix += extra;
       }
     }},
    {"boundary:body-short", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       // Takes off at least one byte and at most the whole body, while Content-Length keeps its
       // value. A parser then takes the missing bytes from the next request, or waits for them.
       request.body.resize(request.body.size() - d.random.between(1, request.body.size()));
     }},
    {"boundary:stray-crlf", false, Stage::requests,
     [](Draft& d) {
       // The last request is left out when there are others, so that something follows the stray
       // line end: with three requests the first or second is drawn, with one that one.
       d.requests[d.random.below(std::max<std::size_t>(d.requests.size() - 1, 1))].suffix +=
           "\r\n";
     }},
    {"boundary:stray-lf", false, Stage::requests,
     [](Draft& d) {
       d.requests[d.random.below(std::max<std::size_t>(d.requests.size() - 1, 1))].suffix += "\n";
     }},

    // Transfer-Encoding that some parsers take for chunked and others not.
    {"te:duplicate-value", false, Stage::requests,
     [](Draft& d) { codingField(d).value = "chunked, chunked"; }},
    {"te:duplicate-field", false, Stage::requests,
     [](Draft& d) {
       addLine(d.random, chunkedRequest(d).fields, "Transfer-Encoding", "chunked");
     }},
    {"te:not-last", false, Stage::requests,
     [](Draft& d) {
       // If chunked is not the last coding, the chunks do not tell where a request's body ends.
       codingField(d).value =
           d.random.chance(50) ? "chunked, gzip" : "chunked, identity";
     }},
    {"te:identity", false, Stage::requests,
     [](Draft& d) {
       codingField(d).value =
           d.random.chance(50) ? "identity" : "identity, chunked";
     }},
    {"te:unknown", false, Stage::requests,
     [](Draft& d) {
       static constexpr std::string_view codings[] = {"gzip, chunked", "x-vorl, chunked",
                                                      "compress"};
       codingField(d).value = d.random.pick(codings);
     }},
    {"te:vertical-blank", false, Stage::requests,
     [](Draft& d) {
       // The first literal is in two parts because a hex escape takes in each hex digit after it,
       // and the c of chunked is one.
       codingField(d).value =
           d.random.chance(50) ? "\x0b" "chunked" : "chunked\x0c";
     }},
    {"te:obs-fold", false, Stage::requests,
     [](Draft& d) {
       // The fold comes between the colon and the value, so a parser that reads line by line sees
       // an empty Transfer-Encoding.
       codingField(d).separator = d.random.chance(50) ? ":\r\n " : ":\r\n\t";
     }},
    {"te:space-before-colon", false, Stage::requests,
     [](Draft& d) { codingField(d).name += d.random.chance(50) ? " " : "\t"; }},
    {"te:underscore", false, Stage::requests,
     [](Draft& d) { codingField(d).name = "Transfer_Encoding"; }},
    {"te:xchunked", false, Stage::requests,
     [](Draft& d) {
       static constexpr std::string_view codings[] = {"xchunked", "chunkedx", "chunk"};
       codingField(d).value = d.random.pick(codings);
     }},
    {"te:quoted", false, Stage::requests,
     [](Draft& d) { codingField(d).value = "\"chunked\""; }},
    {"te:parameter", false, Stage::requests,
     [](Draft& d) {
       codingField(d).value = d.random.chance(50) ? "chunked;q=1.0" : "chunked; a=b";
     }},
    {"te:http10", false, Stage::requests,
     [](Draft& d) { chunkedRequest(d).version = "HTTP/1.0"; }},

    // Content-Length in forms a lenient number parser takes.
    {"length:plus", false, Stage::requests,
     [](Draft& d) { lengthField(d).value.insert(0, "+"); }},
    {"length:minus", false, Stage::requests,
     [](Draft& d) { lengthField(d).value.insert(0, "-"); }},
    {"length:hex", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       FieldLine& field = lengthField(d.random, request);
       // The digits give the true length, so a parser that accepts the prefix frames the body
       // rightly, while one that stops at the x reads 0.
       field.value = "0x" + hex(request.body.size(), d.random.chance(50));
     }},
    {"length:underscore", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       FieldLine& field = lengthField(d.random, request);
       // Starts from the body's size and not from the field's text, which an earlier mutator may
       // have changed.
       field.value = splitNumber(d.random, decimal(request.body.size()), '_');
     }},
    {"length:blank-inside", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       FieldLine& field = lengthField(d.random, request);
       field.value = splitNumber(d.random, decimal(request.body.size()), ' ');
     }},
    {"length:empty", false, Stage::requests,
     [](Draft& d) { lengthField(d).value.clear(); }},
    {"length:list-same", false, Stage::requests,
     [](Draft& d) {
       FieldLine& field = lengthField(d);
       // The right side is put together in full before the value grows, so 42 becomes "42, 42" and
       // not more.
       field.value += (d.random.chance(50) ? ", " : ",") + field.value;
     }},
    {"length:list-other", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       FieldLine& field = lengthField(d.random, request);
       field.value += ", " + decimal(request.body.size() + d.random.between(1, 5));
     }},
    {"length:wrap", false, Stage::requests,
     [](Draft& d) {
       Request& request = lengthRequest(d);
       FieldLine& field = lengthField(d.random, request);
       // A body of 25 bytes is given as 18446744073709551641, which a parser that overflows in 64
       // bits reads as 25 again.
       field.value = wrappedDecimal(request.body.size());
     }},
    {"length:huge", false, Stage::requests,
     [](Draft& d) { lengthField(d).value = hugeNumber(d.random, "0123456789"); }},

    // Chunk sizes in forms a lenient number parser takes.
    {"chunk-size:plus", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size.insert(0, "+"); }},
    {"chunk-size:minus", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size.insert(0, "-"); }},
    {"chunk-size:hex-prefix", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size.insert(0, "0x"); }},
    {"chunk-size:underscore", false, Stage::requests,
     [](Draft& d) {
       Chunk& chunk = dataChunk(d, chunkedRequest(d));
       chunk.size = splitNumber(d.random, chunk.size, '_');
     }},
    {"chunk-size:blank-inside", false, Stage::requests,
     [](Draft& d) {
       Chunk& chunk = dataChunk(d, chunkedRequest(d));
       chunk.size = splitNumber(d.random, chunk.size, ' ');
     }},
    {"chunk-size:blank-before", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size.insert(0, d.random.chance(50) ? " " : "\t"); }},
    {"chunk-size:blank-after", false, Stage::requests,
     [](Draft& d) {
       Chunk& chunk = dataChunk(d, chunkedRequest(d));
       chunk.size += d.random.chance(50) ? " " : "\t";
       // Blanks before an extension are allowed, as in chunk-ext:blanks. With the extension gone,
       // the blank stands directly before the line end.
       chunk.extension.clear();
     }},
    {"chunk-size:empty", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size.clear(); }},
    {"chunk-size:wrap", false, Stage::requests,
     [](Draft& d) {
       Chunk& chunk = dataChunk(d, chunkedRequest(d));
       const std::string digits = hex(chunk.length, d.random.chance(50));
       // A 1 followed by sixteen hex digits is 2^64 plus the length. For 26 that is a 1, fourteen
       // zeros and 1a, which wraps to 26 in 64 bits.
       chunk.size = "1" + std::string(16 - digits.size(), '0') + digits;
     }},
    {"chunk-size:huge", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).size = hugeNumber(d.random, "0123456789abcdef"); }},

    // Chunk extensions that end, or seem to end, elsewhere than they do.
    {"chunk-ext:backslash-unquoted", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a=b\\c"; }},
    {"chunk-ext:crlf-in-quotes", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a=\"x\r\ny\""; }},
    {"chunk-ext:lf-in-quotes", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a=\"x\ny\""; }},
    {"chunk-ext:unterminated-quote", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a=\"xy"; }},
    {"chunk-ext:empty-value", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).extension = ";a="; }},

    // Line ends inside the chunked coding.
    {"chunk-line:lf-after-size", false, Stage::requests,
     [](Draft& d) { d.random.pick(chunkedRequest(d).chunks).sizeEnd = "\n"; }},
    {"chunk-line:lf-after-data", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).dataEnd = "\n"; }},
    {"chunk-line:no-crlf-after-data", false, Stage::requests,
     [](Draft& d) { dataChunk(d, chunkedRequest(d)).dataEnd.clear(); }},
    {"chunk-line:lf-after-trailers", false, Stage::requests,
     [](Draft& d) { chunkedRequest(d).trailersEnd = "\n"; }},

    // Trailers a parser may not take, or must not act on.
    {"trailer:no-colon", false, Stage::requests,
     [](Draft& d) {
       // Overwriting the separator removes the colon, so the line reads "X-Bad value" although its
       // value piece is empty.
       addLine(d.random, chunkedRequest(d).trailers, "X-Bad", "").separator = " value";
     }},
    {"trailer:space-before-colon", false, Stage::requests,
     [](Draft& d) { addLine(d.random, chunkedRequest(d).trailers, "X-Spaced ", "1"); }},
    {"trailer:obs-fold", false, Stage::requests,
     [](Draft& d) { addLine(d.random, chunkedRequest(d).trailers, "X-Folded", "a\r\n b"); }},
    {"trailer:framing-field", false, Stage::requests,
     [](Draft& d) {
       static constexpr FieldChoice fields[] = {
           {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"Host", "other.example"}};
       const FieldChoice& field = d.random.pick(fields);
       addLine(d.random, chunkedRequest(d).trailers, field.name, field.value);
     }},
    {"trailer:bare-lf", false, Stage::requests,
     [](Draft& d) {
       addLine(d.random, chunkedRequest(d).trailers, "X-Lf", "1").end = "\n";
     }},

    // Line ends in the head other than CRLF.
    {"line-end:bare-lf", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       // The two numbers past the fields stand for the other lines of the head: with 4 fields, 4
       // is the request line and 5 the blank line.
       const std::size_t line = d.random.below(request.fields.size() + 2);
       if (line < request.fields.size()) {
         endLineWith(request.fields[line], "\n");
       } else {
         (line == request.fields.size() ? request.lineEnd : request.headEnd) = "\n";
       }
     }},
    {"line-end:all-bare-lf", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       for (FieldLine& field : request.fields) endLineWith(field, "\n");
       request.lineEnd = "\n";
       request.headEnd = "\n";
     }},
    {"line-end:bare-cr", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       // One more than the fields, for the request line; the blank line that ends the head is not
       // among the choices here.
       const std::size_t line = d.random.below(request.fields.size() + 1);
       if (line < request.fields.size()) {
         endLineWith(request.fields[line], "\r");
       } else {
         request.lineEnd = "\r";
       }
     }},

    {"obs-fold", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       FieldLine& field = anyField(d, request);
       // The fold can fall at either end of the value as well as inside it, and an empty value can
       // be folded too.
       field.value.insert(d.random.below(field.value.size() + 1),
                          d.random.chance(50) ? "\r\n " : "\r\n\t");
     }},
    {"blank-before-first-field", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       // Called just to make sure that there is a field, since front needs one; which line it
       // draws does not matter.
       anyField(d, request);
       // The blank makes the first field look like a continued line, with only the request line
       // before it to continue.
       request.fields.front().name.insert(0, d.random.chance(50) ? " " : "\t");
     }},
    {"empty-line:crlf", false, Stage::requests,
     [](Draft& d) { anyRequest(d).prefix += "\r\n"; }},
    {"empty-line:crlfs", false, Stage::requests,
     [](Draft& d) {
       Request& request = anyRequest(d);
       for (std::size_t n = d.random.between(2, 4); n > 0; --n) request.prefix += "\r\n";
     }},
    {"empty-line:lf", false, Stage::requests,
     [](Draft& d) { anyRequest(d).prefix += "\n"; }},

    {"version:1.2", false, Stage::requests, [](Draft& d) { anyRequest(d).version = "HTTP/1.2"; }},
    {"version:2.0", false, Stage::requests, [](Draft& d) { anyRequest(d).version = "HTTP/2.0"; }},
    {"version:lower-case", false, Stage::requests,
     [](Draft& d) { anyRequest(d).version = "http/1.1"; }},
    {"version:1.10", false, Stage::requests,
     [](Draft& d) { anyRequest(d).version = "HTTP/1.10"; }},

    // Bytes, once the requests are written out.
    {"byte:insert", false, Stage::bytes,
     [](Draft& d) { d.bytes.insert(headPoint(d), 1, static_cast<char>(d.random.below(256))); }},
    {"byte:delete", false, Stage::bytes, [](Draft& d) { d.bytes.erase(headByte(d), 1); }},
    {"byte:replace", false, Stage::bytes,
     [](Draft& d) { d.bytes[headByte(d)] = static_cast<char>(d.random.below(256)); }},
    {"insert:cr", false, Stage::bytes, [](Draft& d) { insertAtHead(d, "\r"); }},
    {"insert:lf", false, Stage::bytes, [](Draft& d) { insertAtHead(d, "\n"); }},
    {"insert:nul", false, Stage::bytes, [](Draft& d) { insertAtHead(d, {"", 1}); }},
    {"insert:colon", false, Stage::bytes, [](Draft& d) { insertAtHead(d, ":"); }},
    {"insert:sp", false, Stage::bytes, [](Draft& d) { insertAtHead(d, " "); }},
    {"insert:htab", false, Stage::bytes, [](Draft& d) { insertAtHead(d, "\t"); }},
    {"insert:crlf", false, Stage::bytes, [](Draft& d) { insertAtHead(d, "\r\n"); }},
};

// Not in the table, because the cut is drawn by itself after the mutators and can go with any of
// them.
constexpr std::string_view cutName = "cut";

// Draws again until the kind fits. That ends because the table has mutators of both kinds, which
// must stay so.
const Mutator& pickMutator(Random& random, bool keepsWellFormed) {
  for (;;) {
    const Mutator& mutator = random.pick(mutators);
    if (mutator.keepsWellFormed == keepsWellFormed) return mutator;
  }
}

}  // namespace

GeneratedStream generateStream(std::uint64_t seed, std::uint64_t index) {
  // The seed is mixed before the index is added, so that seed 1 with index 2 is not the same
  // stream as seed 2 with index 1. The second mixing sets neighbouring indexes far apart.
  Draft draft{Random(mix(mix(seed) + index)), {}, {}, {}};
  Random& random = draft.random;
  draft.requests = makeRequests(random);

  // A third stay well formed, with no mutator or only those that keep
  // them so; the rest get at least one that does not.
  std::array<const Mutator*, 3> chosen{};
  std::size_t count = 0;
  if (random.chance(33)) {
    for (std::size_t n = random.chance(50) ? 0 : random.between(1, 2); n > 0; --n) {
      chosen[count++] = &pickMutator(random, true);
    }
  } else {
    chosen[count++] = &pickMutator(random, false);
    // At most two more, which with the one above fills the three places in chosen; raising this
    // bound means enlarging the array. These may be of either kind, and the same mutator can come
    // up twice.
    for (std::size_t n = random.below(3); n > 0; --n) chosen[count++] = &random.pick(mutators);
  }
  const bool cut = random.chance(12);

  GeneratedStream stream;
  bool wellFormed = true;
  for (std::size_t n = 0; n < count; ++n) {
    if (chosen[n]->stage == Stage::requests) chosen[n]->apply(draft);
    // Names are noted in the order drawn, though a mutator of the bytes stage takes effect only
    // after render.
    stream.mutations.push_back(chosen[n]->name);
    wellFormed &= chosen[n]->keepsWellFormed;
  }
  // Worked out after the requests stage, so it takes in what those mutators changed. Otherwise
  // expected stays empty and the stream is judged without it.
  if (wellFormed) stream.expected = expectedVerdict(draft.requests, cut);

  render(draft);
  for (std::size_t n = 0; n < count; ++n) {
    if (chosen[n]->stage == Stage::bytes) chosen[n]->apply(draft);
  }
  if (cut) {
    // Somewhere after the last request's first byte and before its last.
    const Placement& last = draft.placements.back();
    // Byte mutators may have shortened the stream since render noted where the last request ends.
    const std::size_t end = std::min(last.end, draft.bytes.size());
    // Needs two bytes or more, so that one can be kept and one dropped. A well-formed request is
    // much longer, so the cut that expectedVerdict was told of does take place.
    if (end > last.start + 1) {
      draft.bytes.resize(random.between(last.start + 1, end - 1));
      stream.mutations.push_back(cutName);
    }
  }
  stream.bytes = std::move(draft.bytes);
  return stream;
}

// In the order of the table, with the cut added by hand. The views refer to string literals, so
// they stay valid for the whole run.
std::vector<std::string_view> mutatorNames() {
  std::vector<std::string_view> names;
  for (const Mutator& mutator : mutators) names.push_back(mutator.name);
  names.push_back(cutName);
  return names;
}

}  // namespace vorl::framing
