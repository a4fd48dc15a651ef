// What the end-to-end tests of vorl_server share: a private network namespace
// for each test program, the running server with its log, and a plain
// blocking socket client that reads responses byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorl::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds patience = 10s;  // the longest any one step may take

// The server's standard streams, for tests of a log that fails.
struct StandardStreams {
  std::optional<int> error{};  // the server's standard error; by default a pipe collected as lines
  std::vector<int> closed{};   // those of 0, 1 and 2 the server starts without
};

// A running vorl_server whose standard error is collected line by line.
class ServerProcess {
 public:
  // openFileLimit, if given, becomes the server's hard and soft limit.
  // listeningSocket, if not -1, is passed to the server as a service manager
  // passes one.
  explicit ServerProcess(std::optional<rlim_t> openFileLimit = std::nullopt,
                         const StandardStreams& streams = {}, int listeningSocket = -1);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  void sendSignal(int number) const { kill(pid_, number); }

  // The exit status, once the server has ended on its own within bound.
  std::optional<int> waitForExit(std::chrono::milliseconds bound = patience);

  // Collects the exit status once the server has ended.
  bool isRunning();

  // The lines logged so far, once done(lines) holds or patience runs out.
  std::vector<std::string> lines(const std::function<bool(const std::vector<std::string>&)>& done);

  std::vector<std::string> linesAfterExit() {
    return lines([](const auto&) { return false; });
  }

  pid_t pid() const { return pid_; }

  // Peak resident memory (VmHWM), in KiB.
  long peakMemoryKiB() const;

  // How many descriptors the server has open.
  std::size_t openFileCount() const;

 private:
  void collect(int fd);

  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "(none)" : found->second;
  }
};

// A plain blocking socket to the server on port 8080, giving up on reads and
// writes after patience.
class Client {
 public:
  // receiveBufferSize, if not 0, limits how much the kernel takes in for
  // this client before the server has to wait for it to read.
  explicit Client(int family = AF_INET, int receiveBufferSize = 0);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool connected() const { return connected_; }

  // The socket, for a caller that waits on it with others.
  int descriptor() const { return fd_; }

  // The peer address as the server reports it in its log.
  std::string peer() const;

  void send(std::string_view data);

  // Sends what the socket takes without waiting, and returns how much that was.
  std::size_t sendWithoutWaiting(std::string_view data);

  // How many received bytes wait to be read.
  std::size_t bytesWaiting() const;

  // Closes so that the server sees a reset instead of an orderly end.
  void reset();

  // Reads one response; a response to HEAD has no body, whatever its head says.
  Response read(bool toHead = false);

  Response request(std::string_view method, std::string_view target);

  // True when the server has closed the connection with nothing more to say.
  bool closedByServer() { return pending_.empty() && !fill(); }

  // Like closedByServer, but a reset counts as closing too, and a connection
  // still open after patience gives false instead of an error.
  bool endedByServer();

 private:
  bool fill();

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The body of /api/index, built from the catalogue the server compiles in.
std::string expectedIndex();

// Matches the date and time that begins every log line.
extern const std::string timePrefix;

// The lines of lines that name peer.
std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& peer);

// Every test runs in the private network, or fails saying why it cannot.
class InPrivateNetwork : public testing::Test {
 protected:
  void SetUp() override;

  // Starts a server and waits until it accepts connections.
  static void start(std::optional<ServerProcess>& server,
                    std::optional<rlim_t> openFileLimit = std::nullopt,
                    const StandardStreams& streams = {});
};

}  // namespace vorl::test
