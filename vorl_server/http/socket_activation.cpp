/*
 * Reads the environment's claim about descriptor 3, clears it, and only then asks the kernel
 * whether that descriptor can accept stream connections.
 */
#include "vorl_server/http/socket_activation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "vorl_server/http/decimal.hpp"

namespace vorl::http {

std::optional<int> passedListeningSocket(boost::system::error_code& ec) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const bool forThisProcess =
      pid != nullptr && count != nullptr && parseDecimal<pid_t>(pid) == getpid();
  const std::string_view countText = forThisProcess ? count : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // ec stays untouched here, so the caller can tell that nothing was passed from a passed socket
  // that cannot serve.
  if (!forThisProcess) return std::nullopt;

  constexpr int fd = 3;
  int listening = 0;
  int type = 0;
  socklen_t length = sizeof listening;
  const bool isListeningStream =
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0 &&
      (length = sizeof type, getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) &&
      type == SOCK_STREAM;
  // A LISTEN_FDS of 2 is refused even if descriptor 3 is a good listening socket, since the second
  // would go unserved.
  if (parseDecimal<int>(countText) != 1 || !isListeningStream) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace vorl::http
