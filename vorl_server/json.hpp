// A JSON writer for lists of texts, safe to embed in HTML.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorl::json {

// Appends text as a JSON string. Besides what JSON requires, < > & and the
// separators U+2028 and U+2029 are written as \u escapes, so the output is
// inert inside HTML and JavaScript; a byte that is not part of valid UTF-8
// becomes \ufffd.
void appendString(std::string& out, std::string_view text);

// Appends texts as one compact JSON array of strings.
void appendStringArray(std::string& out, std::span<const std::string_view> texts);

}  // namespace vorl::json
