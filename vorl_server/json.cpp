/*
 * Builds JSON by appending to the caller's string, keeping what it already holds.
 * appendStringArray adds brackets and commas and leaves each element to appendString, which
 * consumes its text from the front. Bytes from 0x80 up, apart from the two separators, are copied
 * or replaced as multiByteSequenceLength decides.
 */
#include "vorl_server/json.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vorl::json {

namespace {

// The length of the valid UTF-8 sequence at the start of text (2 to 4), or 0
// when it starts with a stray, overlong, surrogate or out-of-range encoding.
std::size_t multiByteSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto isContinuation = [&](std::size_t i) {
    return i < text.size() && (byte(i) & 0xC0) == 0x80;
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and
  // code points above U+10FFFF.
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be the surrogate U+D800.
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so byte(1) is never read past the end of a truncated sequence.
  if (text.size() < length || byte(1) < secondMin || byte(1) > secondMax) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(i)) return 0;
  }
  return length;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
  constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t consumed = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (text.starts_with(lineSeparator)) {
      out += "\\u2028";
      consumed = lineSeparator.size();
    } else if (text.starts_with(paragraphSeparator)) {
      out += "\\u2029";
      consumed = paragraphSeparator.size();
    } else if (const std::size_t length = multiByteSequenceLength(text); length > 0) {
      out += text.substr(0, length);
      consumed = length;
    } else {
      out += "\\ufffd";
    }
    text.remove_prefix(consumed);
  }
  out += '"';
}

void appendStringArray(std::string& out, std::span<const std::string_view> texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // No comma before the first element, so an empty span gives [].
    if (i > 0) out += ',';
    appendString(out, texts[i]);
  }
  out += ']';
}

}  // namespace vorl::json
