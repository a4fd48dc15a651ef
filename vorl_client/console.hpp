// The client's console lines: toolbar actions report on standard error,
// Download actions on standard output.
#pragma once

#include <unistd.h>

#include <string_view>

namespace vorl::client {

enum class Stream { Output = STDOUT_FILENO, Error = STDERR_FILENO };

// Writes text and a line feed with a single write(2), so the line is never
// held in a buffer (as stdio holds it on a pipe or file) nor split between
// writers.
void writeLine(Stream stream, std::string_view text);

}  // namespace vorl::client
