#include "tests/server_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vorl_model/addon_index.hpp"

namespace vorl::test {

namespace {

// Moves this test program, once, into a network namespace of its own with
// its loopback interface up, as "unshare --net" and "ip link set lo up" would.
// Returns why that failed, or nothing.
std::optional<std::string> enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string(
               "The end-to-end tests run the server in a private network namespace, but "
               "unshare(CLONE_NEWNET) failed: ") +
           std::strerror(errno) + ". Run them as root (or with CAP_SYS_ADMIN).";
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const std::string reason = std::strerror(errno);
  if (fd >= 0) close(fd);
  if (!up) return "Cannot bring up loopback in the private network namespace: " + reason;
  return std::nullopt;
}

// The server's command line: the program VORL_SERVER names, else the one
// built beside the tests, run by the emulator VORL_SERVER_EMULATOR names if it
// is built for another architecture (as CMAKE_CROSSCOMPILING_EMULATOR runs a
// program). Both must be runnable, so that a missing build fails saying so.
std::vector<std::string> serverCommand() {
  const auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  std::vector<std::string> command;
  if (const char* emulator = named("VORL_SERVER_EMULATOR")) command.emplace_back(emulator);
  const char* program = named("VORL_SERVER");
  command.emplace_back(program != nullptr ? program : VORL_SERVER_PATH);
  for (const std::string& word : command) {
    if (access(word.c_str(), X_OK) != 0) {
      throw std::runtime_error("cannot run the server with " + word + ": " + std::strerror(errno));
    }
  }
  return command;
}

// The emulator's own memory grows by about a megabyte for each thread the
// server runs, which the memory checks would take for the server's: an
// emulated server is given at most four of the cores, and runs as many
// threads.
void keepToFewCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus) && ++kept > 4) CPU_CLR(cpu, &cpus);
  }
  sched_setaffinity(0, sizeof cpus, &cpus);
}

// Writes value in decimal at out, ended by a NUL, without allocating.
void writeDecimal(char* out, pid_t value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

}  // namespace

ServerProcess::ServerProcess(std::optional<rlim_t> openFileLimit, const StandardStreams& streams,
                             int listeningSocket) {
  static const std::vector<std::string> command = serverCommand();
  std::vector<char*> arguments;
  for (const std::string& word : command) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (streams.error) dup3(*streams.error, fds[1], O_CLOEXEC);
  // A passed socket is named in the environment, made here: the child of a
  // threaded program must not allocate, as a lock another thread held at the
  // fork stays held in it (seen as a hang under AddressSanitizer).
  std::string listenFds = "LISTEN_FDS=1";
  std::array<char, 32> listenPid{"LISTEN_PID="};
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view named(*variable);
    if (!named.starts_with("LISTEN_FDS=") && !named.starts_with("LISTEN_PID=")) {
      environment.push_back(*variable);
    }
  }
  if (listeningSocket >= 0) {
    environment.push_back(listenFds.data());
    environment.push_back(listenPid.data());
  }
  environment.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    if (command.size() > 1) keepToFewCores();
    if (openFileLimit) {
      const rlimit limit{*openFileLimit, *openFileLimit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // As a service manager starts it: signals at their defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    dup2(fds[1], STDERR_FILENO);
    for (const int fd : streams.closed) close(fd);
    int keep = STDERR_FILENO;
    if (listeningSocket >= 0) {
      // As a service manager passes it: descriptor 3, named in LISTEN_FDS
      // for the process LISTEN_PID.
      if (listeningSocket == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(listeningSocket, 3);
      }
      keep = 3;
      writeDecimal(listenPid.data() + std::strlen(listenPid.data()), getpid());
    }
    // The server gets nothing of this program's but its standard streams
    // (and a passed socket), so that its descriptors are only its own.
    close_range(keep + 1, ~0U, 0);
    execve(arguments[0], arguments.data(), environment.data());
    _exit(127);
  }
  close(fds[1]);
  // With standard error elsewhere the pipe is gone: it reads as ended.
  reader_ = std::thread([this, fd = fds[0]] { collect(fd); });
}

ServerProcess::~ServerProcess() {
  if (!exitStatus_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reader_.join();
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (isRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return exitStatus_;
}

bool ServerProcess::isRunning() {
  int status = 0;
  if (!exitStatus_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return !exitStatus_;
}

std::vector<std::string> ServerProcess::lines(
    const std::function<bool(const std::vector<std::string>&)>& done) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, patience, [&] { return done(lines_) || ended_; });
  return lines_;
}

long ServerProcess::peakMemoryKiB() const {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  long peak = -1;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    std::sscanf(line, "VmHWM: %ld kB", &peak);
  }
  if (status != nullptr) std::fclose(status);
  return peak;
}

std::size_t ServerProcess::openFileCount() const {
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid_) + "/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

void ServerProcess::collect(int fd) {
  std::string pending;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    pending.append(chunk, static_cast<std::size_t>(n));
    const std::lock_guard lock(mutex_);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
         pending.erase(0, end + 1)) {
      lines_.push_back(pending.substr(0, end));
    }
    changed_.notify_all();
  }
  close(fd);
  const std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending + " (no line feed)");
  ended_ = true;
  changed_.notify_all();
}

Client::Client(int family, int receiveBufferSize) {
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeout{static_cast<time_t>(patience.count()), 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Before connecting, so that the window offered to the server is small too.
  if (receiveBufferSize != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof receiveBufferSize);
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(8080);
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

Client::~Client() {
  close(fd_);
}

std::string Client::peer() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return std::string("[").append(host).append("]:").append(std::to_string(ntohs(v6.sin6_port)));
}

void Client::send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::size_t Client::sendWithoutWaiting(std::string_view data) {
  const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  throw std::runtime_error(std::string("send: ") + std::strerror(errno));
}

std::size_t Client::bytesWaiting() const {
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) throw std::runtime_error("FIONREAD");
  return static_cast<std::size_t>(count);
}

void Client::reset() {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd_);
  fd_ = -1;
}

Response Client::read(bool toHead) {
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection ended inside a response head: " + pending_);
  }
  Response response;
  const std::string head = pending_.substr(0, headEnd);
  pending_.erase(0, headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.1 "))
    throw std::runtime_error("bad status line: " + statusLine);
  response.status = std::stoi(statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!response.headers.emplace(name, line.substr(colon + 2)).second) {
      throw std::runtime_error("repeated header: " + name);
    }
  }
  if (toHead || response.status / 100 == 1) return response;
  const std::size_t length = std::stoul(response.header("content-length"));
  while (pending_.size() < length) {
    if (!fill()) throw std::runtime_error("connection ended inside a body");
  }
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

Response Client::request(std::string_view method, std::string_view target) {
  send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  return read(method == "HEAD");
}

bool Client::endedByServer() {
  if (!pending_.empty()) return false;
  char byte;
  const ssize_t n = recv(fd_, &byte, 1, 0);
  if (n > 0) pending_.push_back(byte);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Client::fill() {
  char chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  pending_.append(chunk, static_cast<std::size_t>(n));
  return n > 0;
}

std::string expectedIndex() {
  std::string body = "[";
  for (const std::string_view name : vorl::AddonIndex)
    body += (body.size() > 1 ? ",\"" : "\"") + std::string(name) + "\"";
  return body + "]\n";
}

const std::string timePrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& peer) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find("[" + peer + "]") != std::string::npos) found.push_back(line);
  }
  return found;
}

void InPrivateNetwork::SetUp() {
  static const std::optional<std::string> failure = enterPrivateNetwork();
  ASSERT_FALSE(failure) << *failure;
}

void InPrivateNetwork::start(std::optional<ServerProcess>& server,
                             std::optional<rlim_t> openFileLimit, const StandardStreams& streams) {
  server.emplace(openFileLimit, streams);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!Client().connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the server never accepted a connection";
    ASSERT_TRUE(server->isRunning()) << "the server ended at start";
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace vorl::test
