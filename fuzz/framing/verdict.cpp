/*
 * Turns a verdict into line-based text and back, and normalises header fields before they are
 * stored. Writing escapes each free-form value so that it holds no space or newline, which is what
 * lets reading cut the text into lines and then into words before it unescapes anything. A request
 * line opens a request, the field, body and trailer lines after it belong to that request, and one
 * end line closes the text. The writer and the reader share this grammar without a common table,
 * so a change to one needs the same change in the other.
 */
#include "fuzz/framing/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vorl::framing {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes from 0x80 up would be where char is signed.
std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Gives -1 for a character that is not a hex digit, so callers must test for that before they
// combine digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits off the first space-separated word of line.
std::string_view nextWord(std::string_view& line) {
  const std::size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  // With no space left the whole line is consumed; npos + 1 would wrap to 0 and hand out the same
  // word again. Later calls then give empty words, which is how an empty field value reads back.
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return word;
}

}  // namespace

// The result is a view into the caller's bytes. Only spaces and tabs go; a CR or NUL at either end
// stays.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void addField(std::vector<Field>& fields, std::string_view name, std::string_view value) {
  fields.push_back({lowerCase(name), std::string(trimBlanks(value))});
}

std::string escape(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Space is escaped since it separates words, and the backslash since it starts an escape: "a
    // b" becomes a\x20b.
    if (byte > 0x20 && byte < 0x7f && c != '\\') {
      text += c;
    } else {
      text += fmt::format("\\x{:02x}", byte);
    }
  }
  return text;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // An escape takes four characters, so one cut short by the end of the text is refused before
    // its digits are indexed.
    if (i + 3 >= text.size()) return std::nullopt;
    if (text[i + 1] != 'x' || hexValue(text[i + 2]) < 0 || hexValue(text[i + 3]) < 0) {
      return std::nullopt;
    }
    bytes += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
    i += 3;
  }
  return bytes;
}

std::string_view endingName(Ending ending) {
  switch (ending) {
    case Ending::clean:
      return "clean";
    case Ending::incomplete:
      return "incomplete";
    case Ending::error:
      return "error";
  }
  return "?";
}

std::string toText(const Verdict& verdict) {
  std::string text;
  for (const ParsedRequest& request : verdict.requests) {
    // The version is one number holding two digits: 11 is written as HTTP/1.1.
    text += fmt::format("request {} {} HTTP/{}.{} {}\n", escape(request.method),
                        escape(request.target), request.version / 10, request.version % 10,
                        request.keepAlive ? "keep-alive" : "close");
    for (const Field& field : request.fields) {
      text += fmt::format("field {} {}\n", escape(field.name), escape(field.value));
    }
    if (!request.body.empty()) text += fmt::format("body {}\n", escape(request.body));
    for (const Field& field : request.trailers) {
      text += fmt::format("trailer {} {}\n", escape(field.name), escape(field.value));
    }
  }
  text += fmt::format("end {}", endingName(verdict.ending));
  if (!verdict.reason.empty()) text += fmt::format(" {}", escape(verdict.reason));
  text += '\n';
  return text;
}

// Gives nullopt on an unknown line kind, a bad escape or a missing end line. Text after the first
// end line is not looked at.
std::optional<Verdict> fromText(std::string_view text) {
  Verdict verdict;
  bool ended = false;
  while (!text.empty() && !ended) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::string_view kind = nextWord(line);
    if (kind == "request") {
      const auto method = unescape(nextWord(line));
      const auto target = unescape(nextWord(line));
      const std::string_view version = nextWord(line);
      const std::string_view connection = nextWord(line);
      // The length is tested first, so that the fixed indexes 5 to 7 are within the word.
      const bool digits = version.size() == 8 && version.starts_with("HTTP/") &&
                          std::isdigit(static_cast<unsigned char>(version[5])) &&
                          version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
      if (!method || !target || !digits || (connection != "keep-alive" && connection != "close")) {
        return std::nullopt;
      }
      ParsedRequest& request = verdict.requests.emplace_back();
      request.method = *method;
      request.target = *target;
      request.version = (version[5] - '0') * 10 + (version[7] - '0');
      request.keepAlive = connection == "keep-alive";
      continue;
    }
    if (kind == "end") {
      const std::string_view ending = nextWord(line);
      if (ending == "clean") {
        verdict.ending = Ending::clean;
      } else if (ending == "incomplete") {
        verdict.ending = Ending::incomplete;
      } else if (ending == "error") {
        verdict.ending = Ending::error;
      } else {
        return std::nullopt;
      }
      const auto reason = unescape(line);
      if (!reason) return std::nullopt;
      verdict.reason = *reason;
      ended = true;
      continue;
    }
    // A field, trailer or body line needs a request before it, as back() on an empty vector is
    // undefined.
    if (verdict.requests.empty()) return std::nullopt;
    ParsedRequest& request = verdict.requests.back();
    if (kind == "field" || kind == "trailer") {
      const auto name = unescape(nextWord(line));
      const auto value = unescape(nextWord(line));
      if (!name || !value) return std::nullopt;
      (kind == "field" ? request.fields : request.trailers).push_back({*name, *value});
    } else if (kind == "body") {
      const auto body = unescape(nextWord(line));
      if (!body) return std::nullopt;
      request.body = *body;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return verdict;
}

}  // namespace vorl::framing
