// vorl_server: publishes the add-on catalogue as JSON at /api/index, greets
// every other path, and logs every request when it arrives and completes.
#include <fcntl.h>
#include <fmt/compile.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "version/vorl_version.hpp"
#include "vorl_model/addon_index.hpp"
#include "vorl_server/html.hpp"
#include "vorl_server/http/handler.hpp"
#include "vorl_server/http/listener.hpp"
#include "vorl_server/http/router.hpp"
#include "vorl_server/json.hpp"
#include "vorl_server/logger.hpp"
#include "vorl_server/timing.hpp"

namespace {

using vorl::http::Handler;
using vorl::http::Request;
using vorl::http::ResponseWriter;

// The body is encoded once, here; every request writes the same bytes. With
// the body prepared in memory, writing it cannot fail.
Handler indexHandler(std::span<const std::string_view> addons) {
  std::string body;
  vorl::json::appendStringArray(body, addons);
  body += '\n';
  return [body = std::move(body)](const Request&, ResponseWriter& w) {
    w.setHeader("Content-Type", "application/json");
    w.write(body);
  };
}

void greetingHandler(const Request& r, ResponseWriter& w) {
  w.print("Hello, {}", vorl::html::escaped(r.path));
}

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](const Request& r, ResponseWriter& w) {
    const auto start = vorl::timing::StartTime::now();
    vorl::log::line(FMT_COMPILE("[{}] {} {} {}"), r.peer, r.method,
                    vorl::log::controlsEscaped(r.path), start);
    next(r, w);
    vorl::log::line(FMT_COMPILE("[{}] Completed in {}\n"), r.peer, start.elapsed());
  };
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Opens /dev/null on whichever of standard input, output and error is
// closed. Otherwise the first descriptors the server opens would take their
// numbers, and log lines would be written into its own sockets.
void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // The numbers below fd are open by now, so open() gives fd itself.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main() {
  openClosedStandardStreams();
  // A log reader or peer that went away is an error of that one write.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string_view port = ":8080";
  const std::span<const std::string_view> addons = vorl::AddonIndex;

  vorl::log::line("Starting Vorlmark server version: {}", upperCase(vorl::vorl_version));

  vorl::http::Router mux;
  mux.handle("/", greetingHandler);
  mux.handle("/api/index", indexHandler(addons));
  const Handler loggedMux = loggingMiddleware(mux);

  vorl::log::line("Listening on http://localhost{}", port);

  std::error_code failure;
  vorl::http::Listener server(port, failure);
  if (!failure) failure = server.serve(loggedMux);
  if (failure) vorl::log::line("{}", failure.message());
  vorl::log::finish();
  return failure ? 1 : 0;
}
