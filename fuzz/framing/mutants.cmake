# The deliberately broken exchanges the framing check must catch.

# Transfer-Encoding taken whatever its last coding: "chunked, gzip" lets a
# request through with no body, and its chunks are read as the next request.
vorl_add_framing_mutant(chunked_not_last
  "head_.unknownCoding |= !beast::iequals(coding, \"chunked\");"
  "head_.unknownCoding |= !beast::iequals(coding, \"chunked\") && !beast::iequals(coding, \"gzip\");"
  "h.hasTransferEncoding && (h.hasContentLength || !chunked())"
  "h.hasTransferEncoding && h.hasContentLength")

# An HTTP/1.0 request with Transfer-Encoding keeps the connection open, so
# that what others take as its body is read as requests.
vorl_add_framing_mutant(http10_chunked_kept_open
  "return keep_alive() && !(head_.version == 10 && head_.hasTransferEncoding);"
  "return keep_alive();")

# Spaces before a request are skipped like the empty lines before one.
vorl_add_framing_mutant(leading_spaces_skipped
  "while (input.starts_with(\"\\r\\n\")) input.remove_prefix(2);"
  "while (input.starts_with(\"\\r\\n\") || input.starts_with(' ')) input.remove_prefix(input[0] == ' ' ? 1 : 2);")

# A second Host field is let through.
vorl_add_framing_mutant(second_host_taken
  "h.hostFields > 1 || h.invalidHost"
  "h.invalidHost")

# Control characters in a chunk's extensions let through, as the base
# parser does: a peer ending the chunk's line at a bare LF there reads the
# chunk's data elsewhere.
vorl_add_framing_mutant(chunk_extension_controls_taken
  "if ((static_cast<unsigned char>(c) < 0x20 && c != '\\t') || c == 0x7f) {"
  "if (c == 0x7f) {")

# A Transfer-Encoding that is not a list of codings taken by its last
# token, as when obs-fold joined it with the next line.
vorl_add_framing_mutant(invalid_codings_taken
  "head_.invalidCodings |= !bhttp::validate_list(bhttp::opt_token_list(value));"
  "")

# Each piece of a head handed to the base parser as it arrives, which reads
# into a head it has part of on its first call only: a fault in the head is
# refused or awaited depending on how the bytes came.
vorl_add_framing_mutant(head_fed_as_it_arrives
  "const std::size_t end = headEnd(input, headScanned_ >= 3 ? headScanned_ - 3 : 0);"
  "const std::size_t end = input.size();"
  "if (ec == bhttp::error::need_more) ec = bhttp::error::bad_line_ending;"
  "")
