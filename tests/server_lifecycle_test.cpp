// The real vorl_server stopped, restarted on a socket held for it, and
// watching for peers that vanish: what a service manager and the network do
// to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_harness.hpp"

namespace {

using namespace vorl::test;

std::string repeated(std::string_view text, std::size_t count) {
  std::string result;
  result.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

bool logged(ServerProcess& server, const std::string& text) {
  const auto lines = server.lines([&](const auto& all) {
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
  });
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != line.npos; });
}

// A listening socket on port 8080 of every interface, as a service manager
// holds one for the service.
int holdListeningSocket() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(8080);
  address.sin6_addr = in6addr_any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Lifecycle : public InPrivateNetwork {};

struct StopCase {
  const char* name;
  int signal;
};

class StopOnSignal : public InPrivateNetwork, public testing::WithParamInterface<StopCase> {};

TEST_P(StopOnSignal, EndsWithZeroWhenIdleConnectionsAreOpen) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server));
  Client idle;
  ASSERT_EQ(idle.request("GET", "/api/index").status, 200);

  server->sendSignal(GetParam().signal);
  EXPECT_EQ(server->waitForExit(), 0);
  EXPECT_TRUE(idle.endedByServer()) << "the idle connection was left open";
  const auto lines = server->linesAfterExit();
  EXPECT_TRUE(lines.back().find(std::string("Stopping on SIG") + sigabbrev_np(GetParam().signal)) !=
              std::string::npos)
      << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOnSignal,
                         testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Int", SIGINT}),
                         [](const auto& stop) { return std::string(stop.param.name); });

// Pipelines index requests without reading an answer, until the server,
// blocked on answers the client does not read, takes no more.
void pipelineUntilRefused(ServerProcess& server, Client& client) {
  const std::string requests = repeated("GET /api/index HTTP/1.1\r\nHost: x\r\n\r\n", 40000);
  std::size_t sent = 0;
  for (int refusals = 0; sent < requests.size() && refusals < 50;) {
    const std::size_t taken = client.sendWithoutWaiting(std::string_view(requests).substr(sent));
    sent += taken;
    refusals = taken == 0 ? refusals + 1 : 0;
    if (taken == 0) std::this_thread::sleep_for(2ms);
  }
  const std::string peer = client.peer();
  server.lines([&](const auto& lines) { return linesOf(lines, peer).size() >= 2000; });
}

// A client that pipelines far more than it reads: when the server stops,
// every answer that reaches the client is whole, and then the stream ends
// cleanly.
TEST_F(Lifecycle, StopSendsTheAnswersInFlightWholeThenEndsTheConnection) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server));
  Client client(AF_INET, 32 << 10);
  pipelineUntilRefused(*server, client);

  server->sendSignal(SIGTERM);
  std::size_t answers = 0;
  while (!client.closedByServer()) {
    const Response response = client.read();
    ASSERT_EQ(response.status, 200) << "answer " << answers;
    ASSERT_EQ(response.body, expectedIndex()) << "answer " << answers;
    ++answers;
  }
  EXPECT_GE(answers, 1000U);
  EXPECT_EQ(server->waitForExit(), 0);
}

// A client that pipelines and reads as fast as it is answered, so that its
// connection is between turns with requests left when the stop comes:
// every answer it gets is whole, and then the stream ends cleanly.
TEST_F(Lifecycle, StopEndsAConnectionBetweenTurnsAfterWholeAnswers) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server));
  Client client;
  const std::string requests = repeated("GET /api/index HTTP/1.1\r\nHost: x\r\n\r\n", 20000);
  std::string_view unsent = requests;
  unsent.remove_prefix(client.sendWithoutWaiting(unsent));
  std::size_t answers = 0;
  for (; answers < 200; ++answers) {
    ASSERT_EQ(client.read().status, 200) << "answer " << answers;
    unsent.remove_prefix(client.sendWithoutWaiting(unsent));
  }

  server->sendSignal(SIGTERM);
  while (!client.closedByServer()) {
    const Response response = client.read();
    ASSERT_EQ(response.status, 200) << "answer " << answers;
    ASSERT_EQ(response.body, expectedIndex()) << "answer " << answers;
    ++answers;
  }
  EXPECT_EQ(server->waitForExit(), 0);
}

TEST_F(Lifecycle, SecondSignalEndsTheServerAtOnce) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server));
  // Answers the server cannot deliver keep it from ending after one signal.
  Client stalled(AF_INET, 16 << 10);
  pipelineUntilRefused(*server, stalled);

  server->sendSignal(SIGTERM);
  ASSERT_TRUE(logged(*server, "Stopping on SIGTERM"));
  EXPECT_TRUE(server->isRunning());
  server->sendSignal(SIGTERM);
  EXPECT_EQ(server->waitForExit(), 128 + SIGTERM);
}

// A restart in which the old server drains while the new one accepts on the
// socket held for them, under load: no request fails.
TEST_F(Lifecycle, RestartOnAHeldSocketFailsNoRequest) {
  const int listening = holdListeningSocket();
  ASSERT_GE(listening, 0) << "cannot listen on port 8080";
  std::optional<ServerProcess> first;
  first.emplace(std::nullopt, StandardStreams{}, listening);
  ASSERT_TRUE(logged(*first, "Listening on http://localhost:8080"));

  constexpr int clientThreads = 4;
  constexpr int mostRequests = 2000;  // per thread
  std::atomic<bool> done = false;
  std::atomic<int> answered = 0;
  std::atomic<int> failed = 0;
  std::string firstFailure;
  std::mutex failureMutex;
  std::optional<ServerProcess> second;  // outlives the load
  {
    std::vector<std::jthread> load;
    for (int t = 0; t < clientThreads; ++t) {
      load.emplace_back([&, family = t % 2 == 0 ? AF_INET : AF_INET6] {
        for (int i = 0; i < mostRequests && !done; ++i) {
          try {
            Client client(family);
            if (client.request("GET", "/api/index").body == expectedIndex()) {
              ++answered;
              continue;
            }
            throw std::runtime_error("wrong answer");
          } catch (const std::exception& e) {
            ++failed;
            const std::lock_guard lock(failureMutex);
            if (firstFailure.empty()) firstFailure = e.what();
          }
        }
      });
    }
    while (answered < 200) std::this_thread::sleep_for(1ms);
    first->sendSignal(SIGTERM);
    second.emplace(std::nullopt, StandardStreams{}, listening);
    const int before = answered;
    while (answered < before + 500 && failed == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(first->waitForExit(), 0);
    done = true;
  }
  close(listening);
  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_GT(answered, 700);
}

// The server's end of the connection to peer, taken from the running server.
int serverSocketFor(ServerProcess& server, const Client& client) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    const int target = std::stoi(entry.path().filename());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // An IPv4 client reaches the server's IPv6 socket as a mapped address;
    // its port tells it apart.
    const std::string port = client.peer().substr(client.peer().rfind(':') + 1);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.ss_family == AF_INET6 &&
        std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port)) == port) {
      found = fd;
      break;
    }
    close(fd);
  }
  close(pidfd);
  return found;
}

TEST_F(Lifecycle, AcceptedConnectionsProbeForVanishedPeers) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server));
  Client client;
  ASSERT_EQ(client.request("GET", "/api/index").status, 200);
  const int fd = serverSocketFor(*server, client);
  ASSERT_GE(fd, 0) << "the server's end of the connection was not found";

  const auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
  close(fd);
}

}  // namespace
