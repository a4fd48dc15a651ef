// The client's console lines: toolbar actions report on standard error,
// Download actions on standard output.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace vorl::client {

enum class Stream { Output = STDOUT_FILENO, Error = STDERR_FILENO };

// How many bytes of lines a stream may hold back while nobody reads it: far
// more than anyone can click. Lines past it are counted, not kept.
inline constexpr std::size_t pendingLimit = std::size_t{4} << 20;

// Writes text and a line feed at once when the stream takes it, and never
// waits for a stream that does not: the window would stop answering. A line
// the stream cannot take now waits, with those after it, until the stream is
// writable again (the event loop watches it), so each stream keeps the order
// of its lines. A line is never held in a buffer such as stdio's, nor split
// between writers. Once a stream that dropped lines past `pendingLimit`
// has taken all it held, it gets one line saying how many it lost.
void writeLine(Stream stream, std::string_view text);

}  // namespace vorl::client
