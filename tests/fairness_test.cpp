// Fairness under overload, against the real vorl_server: clients that ask
// faster than they are answered must not keep another client waiting more
// than a few turns of theirs. Counted, not timed: while a probe waits for its
// answer, each loading connection may receive at most the answers it had
// already asked for (its window) and turnsAllowed turns' worth more.
//
// The load and the probe are driven by one thread, which looks at the probe
// before it reads any loading connection: what the load is seen to receive
// until the probe's answer is there is exact to one read.
//
// Each case runs with the server on one CPU (one serving thread) and on
// every CPU this test may use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/server_harness.hpp"

namespace {

using namespace vorl::test;

constexpr std::string_view indexRequest = "GET /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A connection's turn answers at most one read's requests, up to 64 KiB of
// answers; a probe is served in the round after its request arrives, so the
// load gets at most two turns of each connection meanwhile. Eight is four
// times that: room for a round that began just before.
constexpr std::size_t turnOutputBytes = 64 * 1024;
constexpr std::size_t turnsAllowed = 8;

// A pipelining connection keeps this many requests unanswered: more than one
// read of the server's takes, so that its reads never come back short.
constexpr std::size_t floodWindow = 4096;

// The answer to indexRequest, in bytes.
std::size_t indexAnswerSize() {
  Client client;
  const Response response = client.request("GET", "/api/index");
  std::size_t size = std::string_view("HTTP/1.1 200 OK\r\n\r\n").size() + response.body.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  return size;
}

// One loading connection: asks for the index, keeping `window` requests
// unanswered, and reads every answer as soon as it comes.
class Asker {
 public:
  explicit Asker(std::size_t window) : window_(window) {}

  int descriptor() const { return client_.descriptor(); }
  short events() const {
    return static_cast<short>(POLLIN | (outstanding() < window_ ? POLLOUT : 0));
  }
  std::uint64_t answered(std::size_t answerSize) const { return receivedBytes_ / answerSize; }

  // Reads and asks as far as the socket allows; false once it fails.
  bool advance(short revents, std::size_t answerSize, std::vector<char>& buffer) {
    if (revents & (POLLERR | POLLHUP)) return false;
    if (revents & POLLIN) {
      const ssize_t n = recv(descriptor(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) receivedBytes_ += static_cast<std::uint64_t>(n);
      answered_ = answered(answerSize);
    }
    if ((revents & POLLOUT) && outstanding() < window_) {
      // Whole requests only, so that the window counts requests.
      const std::size_t requests = window_ - outstanding();
      if (pending_.empty()) {
        for (std::size_t i = 0; i < requests; ++i) pending_ += indexRequest;
      }
      const ssize_t n =
          send(descriptor(), pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        sentBytes_ += static_cast<std::uint64_t>(n);
        pending_.erase(0, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

 private:
  // Requests sent whole and not yet answered.
  std::uint64_t outstanding() const { return sentBytes_ / indexRequest.size() - answered_; }

  Client client_;
  const std::size_t window_;
  std::uint64_t sentBytes_ = 0;
  std::uint64_t receivedBytes_ = 0;
  std::uint64_t answered_ = 0;
  std::string pending_;  // requests written but not yet taken by the socket
};

struct CpuSet {
  const char* name;
  bool oneCpu;
};

class Fairness : public InPrivateNetwork, public testing::WithParamInterface<CpuSet> {
 protected:
  void SetUp() override {
    InPrivateNetwork::SetUp();
    if (HasFatalFailure()) return;
    startPinned();
    answerSize_ = indexAnswerSize();
  }

  // The server inherits this thread's CPUs: the first alone for one CPU.
  void startPinned() {
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    if (GetParam().oneCpu) {
      cpu_set_t first;
      CPU_ZERO(&first);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &first);
          break;
        }
      }
      sched_setaffinity(0, sizeof first, &first);
    }
    start(server_);
    sched_setaffinity(0, sizeof all, &all);
  }

  void load(std::size_t connections, std::size_t window) {
    for (std::size_t i = 0; i < connections; ++i)
      askers_.push_back(std::make_unique<Asker>(window));
    window_ = window;
    // Under way once each connection has had a window of answers.
    drive(nullptr, [&] {
      return std::ranges::all_of(askers_,
                                 [&](const auto& a) { return a->answered(answerSize_) >= window; });
    });
  }

  // Sends the request on probe and drives the load until its answer is
  // there; expects it to be the index, and each loading connection to have
  // received no more than its window and turnsAllowed turns meanwhile.
  void expectProbeAnsweredInTurn(Client& probe) {
    ASSERT_TRUE(probe.connected());
    std::vector<std::uint64_t> before;
    for (const auto& asker : askers_) before.push_back(asker->answered(answerSize_));
    probe.send(indexRequest);
    drive(&probe, [&] { return probe.bytesWaiting() >= answerSize_; });
    ASSERT_GE(probe.bytesWaiting(), answerSize_) << "the probe got no answer";
    // With more than one serving thread, the probe waits only for the rounds
    // of its own, while the others serve their connections meanwhile at
    // their own pace: there the load is held to the bound as a whole.
    const std::size_t perTurn = std::min(window_, turnOutputBytes / answerSize_ + 1);
    const std::uint64_t allowed = window_ + turnsAllowed * perTurn;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < askers_.size(); ++i) {
      const std::uint64_t answered = askers_[i]->answered(answerSize_) - before[i];
      total += answered;
      if (GetParam().oneCpu) {
        EXPECT_LE(answered, allowed)
            << "connection " << i << " of the load was answered that often while the probe waited";
      }
    }
    EXPECT_LE(total, allowed * askers_.size())
        << "the load was answered that often while the probe waited";
    const Response response = probe.read();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, expectedIndex());
  }

  // Runs the load until done() holds, looking at probe (if any) first after
  // each wait; fails after patience or when a connection fails.
  void drive(Client* probe, const std::function<bool()>& done) {
    std::vector<pollfd> fds(askers_.size() + 1);
    std::vector<char> buffer(256 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the load or the probe stalled";
      fds[0] = {probe != nullptr ? probe->descriptor() : -1, POLLIN, 0};
      for (std::size_t i = 0; i < askers_.size(); ++i)
        fds[i + 1] = {askers_[i]->descriptor(), askers_[i]->events(), 0};
      ASSERT_GE(poll(fds.data(), fds.size(), 100), 0);
      if (done()) return;
      for (std::size_t i = 0; i < askers_.size(); ++i) {
        ASSERT_TRUE(askers_[i]->advance(fds[i + 1].revents, answerSize_, buffer))
            << "connection " << i << " failed";
      }
    }
  }

  std::optional<ServerProcess> server_;
  std::size_t answerSize_ = 0;
  std::size_t window_ = 0;
  std::vector<std::unique_ptr<Asker>> askers_;
};

TEST_P(Fairness, ANewcomerIsAnsweredWithinTurnsOfAPipeliningFlood) {
  ASSERT_NO_FATAL_FAILURE(load(1, floodWindow));
  for (int probes = 0; probes < 20; ++probes) {
    Client newcomer;
    ASSERT_NO_FATAL_FAILURE(expectProbeAnsweredInTurn(newcomer));
  }
}

TEST_P(Fairness, ANewcomerIsAnsweredWithinTurnsOfACrowd) {
  // Keep-alive clients, each asking again as soon as it is answered.
  ASSERT_NO_FATAL_FAILURE(load(300, 1));
  for (int probes = 0; probes < 20; ++probes) {
    Client newcomer;
    ASSERT_NO_FATAL_FAILURE(expectProbeAnsweredInTurn(newcomer));
  }
}

TEST_P(Fairness, AKeepAliveClientIsAnsweredWithinTurnsOfEightFloods) {
  ASSERT_NO_FATAL_FAILURE(load(8, floodWindow));
  Client client;
  for (int probes = 0; probes < 50; ++probes)
    ASSERT_NO_FATAL_FAILURE(expectProbeAnsweredInTurn(client));
}

INSTANTIATE_TEST_SUITE_P(Cpus, Fairness,
                         testing::Values(CpuSet{"OneCpu", true}, CpuSet{"EveryCpu", false}),
                         [](const auto& cpus) { return std::string(cpus.param.name); });

}  // namespace
