// What one HTTP/1.1 parser made of one byte stream: the requests it split
// the stream into, in order, and how the stream ended. Each side of the
// differential check (the server's exchange and every reference parser)
// gives one, and the check compares them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::framing {

struct Field {
  std::string name;   // lower case
  std::string value;  // without leading and trailing spaces and tabs
  bool operator==(const Field&) const = default;
};

struct ParsedRequest {
  std::string method;
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1, 12 for HTTP/1.2...
  std::vector<Field> fields;
  std::string body;  // with any transfer coding undone
  std::vector<Field> trailers;
  bool keepAlive = true;  // false: the connection ends after this request
  bool operator==(const ParsedRequest&) const = default;
};

enum class Ending {
  clean,       // every byte was taken, or the connection ended by a request
               // that closes it (what follows such a request is not read)
  incomplete,  // the stream stopped inside a request
  error,       // the parser refused the stream after the requests listed
};

struct Verdict {
  std::vector<ParsedRequest> requests;
  Ending ending = Ending::clean;
  std::string reason;  // the parser's own words for an error; not compared
  bool operator==(const Verdict& other) const {
    return requests == other.requests && ending == other.ending;
  }
};

// Adds a field as a parser handed it on: the name lower-cased, the value
// without surrounding blanks, so that sides differ only where they parsed
// differently.
void addField(std::vector<Field>& fields, std::string_view name, std::string_view value);

// A verdict as lines of text, one thing per line, bytes outside printable
// ASCII (and spaces and backslashes) escaped as \xHH:
//   request METHOD TARGET HTTP/1.1 keep-alive|close
//   field NAME VALUE
//   body BYTES
//   trailer NAME VALUE
//   end clean|incomplete|error [REASON]
// Reference workers in other languages answer in this form, and kept cases
// store each side's verdict in it.
std::string toText(const Verdict& verdict);
std::optional<Verdict> fromText(std::string_view text);

// Bytes in the escaped form above, and back.
std::string escape(std::string_view bytes);
std::optional<std::string> unescape(std::string_view text);

std::string_view endingName(Ending ending);

// Text without its leading and trailing spaces and tabs.
std::string_view trimBlanks(std::string_view text);

}  // namespace vorl::framing
