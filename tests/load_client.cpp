// Load for the tests of a deployed server: CLIENTS threads that each ask for
// /api/index on 127.0.0.1:8080, one request after another and each on a new
// connection, until REQUESTS have been made, SECONDS have passed or SIGTERM
// or SIGINT comes. A request under way is always finished, so every request
// made was either answered or failed.
//
//   vorl_load_client CLIENTS REQUESTS SECONDS BODY_FILE
//
// Prints one line, `answered=N failed=N seconds=S`, the first failures on
// standard error, and exits with status 1 if any request got no answer or
// one other than a 200 carrying exactly BODY_FILE.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The longest any one request may take; the server drains in at most 10 s.
constexpr timeval RequestPatience{15, 0};
// How many failures are described on standard error.
constexpr std::size_t ReportedFailures = 5;

constexpr std::string_view IndexRequest =
    "GET /api/index HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string systemError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Asks for the index on a new connection and reads the answer to its end;
// returns what went wrong, or nothing when the answer is right.
std::string fetchIndex(const sockaddr_in& server, const std::string& expectedBody) {
  const Socket socket;
  if (socket.fd() < 0) return systemError("socket");
  setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &RequestPatience, sizeof RequestPatience);
  setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &RequestPatience, sizeof RequestPatience);
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    return systemError("connect");
  if (send(socket.fd(), IndexRequest.data(), IndexRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(IndexRequest.size()))
    return systemError("send");
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t received = recv(socket.fd(), buffer, sizeof buffer, 0);
    if (received == 0) break;
    if (received < 0) return systemError("receive");
    answer.append(buffer, static_cast<std::size_t>(received));
  }
  const auto headEnd = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || headEnd == std::string::npos)
    return "answer: " + answer.substr(0, answer.find("\r\n"));
  if (std::string_view(answer).substr(headEnd + 4) != expectedBody) return "answer: not the index";
  return {};
}

struct Totals {
  std::atomic<std::size_t> started = 0;
  std::atomic<std::size_t> answered = 0;
  std::atomic<std::size_t> failed = 0;
  std::atomic<std::size_t> clientsDone = 0;
  std::atomic<bool> stopping = false;

  void fail(const std::string& reason) {
    static std::mutex reporting;
    if (failed++ < ReportedFailures) {
      const std::lock_guard lock(reporting);
      std::cerr << "vorl_load_client: " << reason << '\n';
    }
  }
};

void runClient(const sockaddr_in& server, const std::string& expectedBody, std::size_t requests,
               Totals& totals) {
  while (!totals.stopping && totals.started++ < requests) {
    const std::string failure = fetchIndex(server, expectedBody);
    if (failure.empty())
      ++totals.answered;
    else
      totals.fail(failure);
  }
  ++totals.clientsDone;
}

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vorl_load_client CLIENTS REQUESTS SECONDS BODY_FILE\n";
    return 2;
  }
  const std::size_t clients = std::stoul(argv[1]);
  const std::size_t requests = std::stoul(argv[2]);
  const auto duration = std::chrono::seconds(std::stoul(argv[3]));
  const std::string expectedBody = readFile(argv[4]);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(8080);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Taken by the waiting loop below alone, so that the one who started the
  // load may end it early and still get its figures.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  constexpr timespec pollInterval{.tv_sec = 0, .tv_nsec = 100'000'000};

  const auto start = std::chrono::steady_clock::now();
  Totals totals;
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < clients; ++i)
    threads.emplace_back(runClient, std::cref(server), std::cref(expectedBody), requests,
                         std::ref(totals));
  while (totals.clientsDone < clients && std::chrono::steady_clock::now() - start < duration &&
         sigtimedwait(&stopSignals, nullptr, &pollInterval) < 0) {
  }
  totals.stopping = true;
  threads.clear();

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::cout << "answered=" << totals.answered << " failed=" << totals.failed
            << " seconds=" << elapsed.count() << '\n';
  return totals.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "vorl_load_client: " << error.what() << '\n';
    return 1;
  }
}
