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
