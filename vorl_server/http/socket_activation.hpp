// The listening socket a service manager may pass when it starts the
// server, as its socket activation protocol says.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>

namespace vorl::http {

// The listening socket passed to this process: LISTEN_FDS sockets from
// descriptor 3 on, for the process LISTEN_PID names. The variables are
// removed, since they do not concern the processes this one may start.
// Returns nothing when none was passed, and sets ec when what was passed
// cannot serve: other than one listening stream socket.
std::optional<int> passedListeningSocket(boost::system::error_code& ec);

}  // namespace vorl::http
