// The load and the probers of bench/overload, against one server on
// 127.0.0.1:PORT, for SECONDS.
//
//   vorl_bench_overload PORT CONNECTIONS WINDOW SECONDS PROBE_MS LATENCY_FILE
//
// The load: CONNECTIONS keep-alive connections, each keeping WINDOW requests
// for /api/index unanswered (a pipelining flood with a large window, a crowd
// of ordinary clients with a window of 1), reading every answer as it comes.
// A connection the server closes is opened again, and counted.
//
// Two probers, each on a thread of its own, ask every PROBE_MS: one on a new
// connection each time, one on a keep-alive connection, each waiting for its
// whole answer, at most 5 s. Their latencies, in microseconds, go to
// LATENCY_FILE as "new US" and "keep-alive US" lines.
//
// Prints one line: `answers=N reconnects=N` and, for each prober,
// `PROBER_count=N PROBER_failed=N PROBER_p50=US PROBER_p99=US PROBER_max=US`.
// Every answer must be a 200 of the same size; the size is learnt from the
// first, so each server's own headers are allowed for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view request = "GET /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr auto probePatience = 5s;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "vorl_bench_overload: %s\n", why.c_str());
  std::exit(1);
}

std::uint16_t port = 0;

int connectTo(bool blocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole answer on a blocking socket by its Content-Length; its
// size, or nothing if it is not a 200 or does not come by the deadline.
std::optional<std::size_t> readAnswer(int fd, Clock::time_point deadline) {
  std::string received;
  char buffer[16384];
  std::size_t headEnd = std::string::npos, size = 0;
  for (;;) {
    if (headEnd == std::string::npos &&
        (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
      if (received.compare(0, 12, "HTTP/1.1 200") != 0) return std::nullopt;
      std::string lower = received.substr(0, headEnd);
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t length = lower.find("\r\ncontent-length:");
      if (length == std::string::npos) return std::nullopt;
      size = headEnd + 4 + std::strtoul(lower.c_str() + length + 17, nullptr, 10);
    }
    if (headEnd != std::string::npos && received.size() >= size) return size;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left <= 0ms || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Probes {
  std::vector<std::uint32_t> latencies;  // µs
  std::size_t failed = 0;
};

// Asks every interval until stop, on a new connection each time or on one
// kept alive (opened again after a failure).
Probes probe(bool newConnection, std::chrono::milliseconds interval, const std::atomic<bool>& stop,
             std::size_t answerSize) {
  Probes probes;
  int kept = -1;
  for (auto next = Clock::now(); !stop; next += interval) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    int fd = newConnection ? connectTo(true) : (kept >= 0 ? kept : (kept = connectTo(true)));
    const bool answered =
        fd >= 0 && sendAll(fd, request) && readAnswer(fd, start + probePatience) == answerSize;
    if (answered) {
      probes.latencies.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    } else {
      ++probes.failed;
    }
    if (newConnection || !answered) {
      if (fd >= 0) close(fd);
      kept = -1;
    }
    if (Clock::now() > next + interval) next = Clock::now();  // no catching up after a slow one
  }
  if (kept >= 0) close(kept);
  return probes;
}

struct Loaded {
  std::uint64_t answers = 0;
  std::uint64_t reconnects = 0;
};

// One connection of the load.
struct Asker {
  int fd = -1;
  std::uint64_t sent = 0;      // bytes of requests taken by the socket
  std::uint64_t received = 0;  // bytes of answers
  std::size_t pending = 0;     // bytes of the current batch of requests not yet taken
};

Loaded load(std::size_t connections, std::size_t window, Clock::time_point end,
            std::size_t answerSize) {
  Loaded loaded;
  if (connections == 0) {
    std::this_thread::sleep_until(end);
    return loaded;
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Asker> askers(connections);
  std::string batch;
  for (std::size_t i = 0; i < window; ++i) batch += request;
  const auto open = [&](Asker& a) {
    a = Asker{};
    a.fd = connectTo(false);
    if (a.fd < 0) fail("cannot connect for the load");
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = &a;
    epoll_ctl(epoll, EPOLL_CTL_ADD, a.fd, &event);
  };
  for (Asker& a : askers) open(a);
  std::vector<char> buffer(256 * 1024);
  std::vector<epoll_event> ready(256);
  // Edge-triggered: each connection is served until its socket blocks, both
  // ways; one with a full window waits for answers.
  const auto serve = [&](Asker& a) {
    for (;;) {
      bool progressed = false;
      const ssize_t n = recv(a.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        a.received += static_cast<std::uint64_t>(n);
        progressed = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        loaded.answers += a.received / answerSize;
        close(a.fd);
        ++loaded.reconnects;
        open(a);
        return;
      }
      const std::uint64_t answered = a.received / answerSize;
      const std::uint64_t asked = a.sent / request.size();
      if (a.pending == 0 && asked - answered < window)
        a.pending = (window - (asked - answered)) * request.size();
      if (a.pending > 0) {
        const ssize_t s = send(a.fd, batch.data() + (batch.size() - a.pending) % batch.size(),
                               a.pending, MSG_NOSIGNAL);
        if (s > 0) {
          a.sent += static_cast<std::uint64_t>(s);
          a.pending -= static_cast<std::size_t>(s);
          progressed = true;
        }
      }
      if (!progressed) return;
    }
  };
  while (Clock::now() < end) {
    const int count = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 50);
    for (int i = 0; i < count; ++i) serve(*static_cast<Asker*>(ready[i].data.ptr));
  }
  for (Asker& a : askers) {
    loaded.answers += a.received / answerSize;
    close(a.fd);
  }
  close(epoll);
  return loaded;
}

std::uint32_t percentile(std::vector<std::uint32_t> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: vorl_bench_overload PORT CONNECTIONS WINDOW SECONDS PROBE_MS LATENCY_FILE\n");
    return 2;
  }
  port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::size_t connections = std::strtoul(argv[2], nullptr, 10);
  const std::size_t window = std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10));
  const double seconds = std::atof(argv[4]);
  const std::chrono::milliseconds interval(std::atoi(argv[5]));

  // The size every answer must have: the first one's.
  const int first = connectTo(true);
  const std::optional<std::size_t> answerSize =
      first >= 0 && sendAll(first, request) ? readAnswer(first, Clock::now() + probePatience)
                                            : std::nullopt;
  if (!answerSize) fail("the first request got no 200");
  close(first);

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::atomic<bool> stop = false;
  Probes fresh, kept;
  std::thread newProber([&] { fresh = probe(true, interval, stop, *answerSize); });
  std::thread keptProber([&] { kept = probe(false, interval, stop, *answerSize); });
  const Loaded loaded = load(connections, window, end, *answerSize);
  stop = true;
  newProber.join();
  keptProber.join();

  std::ofstream out(argv[6]);
  for (const auto& [name, probes] : {std::pair{"new", &fresh}, std::pair{"keep-alive", &kept}}) {
    for (const std::uint32_t us : probes->latencies) out << name << ' ' << us << '\n';
  }
  std::printf("answers=%llu reconnects=%llu", static_cast<unsigned long long>(loaded.answers),
              static_cast<unsigned long long>(loaded.reconnects));
  for (const auto& [name, probes] : {std::pair{"new", &fresh}, std::pair{"kept", &kept}}) {
    std::printf(" %s_count=%zu %s_failed=%zu %s_p50=%u %s_p99=%u %s_max=%u", name,
                probes->latencies.size(), name, probes->failed, name,
                percentile(probes->latencies, 0.5), name, percentile(probes->latencies, 0.99), name,
                percentile(probes->latencies, 1.0));
  }
  std::printf("\n");
  return 0;
}
