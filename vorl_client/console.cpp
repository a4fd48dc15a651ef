#include "vorl_client/console.hpp"

#include <cerrno>
#include <string>

namespace vorl::client {

void writeLine(Stream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');

  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(static_cast<int>(stream), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the console is gone; the action has nowhere else to report
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vorl::client
