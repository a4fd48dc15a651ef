// Hostile and faulty clients against the real vorl_server, one table of
// them. Each case gets a server of its own; after the case the server must
// still run and answer /api/index exactly on a new connection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/server_harness.hpp"

namespace {

using namespace vorl::test;
using namespace std::string_literals;

// What is wrong with a response that should be the index, or nothing.
std::string indexMismatch(const Response& response) {
  if (response.status != 200) return "status " + std::to_string(response.status);
  if (response.header("content-type") != "application/json")
    return "Content-Type " + response.header("content-type");
  if (response.header("content-length") != std::to_string(expectedIndex().size()))
    return "Content-Length " + response.header("content-length");
  if (response.headers.size() != 3 || !response.headers.contains("date"))
    return "headers beyond Content-Type, Content-Length and Date";
  if (response.body != expectedIndex()) return "body " + response.body;
  return "";
}

// Whether holds() is true, or becomes so within patience.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!holds() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return holds();
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) result += text;
  return result;
}

// The log once one more request has been answered and logged. Lines that
// earlier, finished exchanges caused were written before that request's.
std::vector<std::string> logAfterOneMoreRequest(ServerProcess& server) {
  Client marker;
  EXPECT_EQ(marker.request("GET", "/marker").status, 200);
  const std::string peer = marker.peer();
  return server.lines([&](const auto& lines) { return linesOf(lines, peer).size() >= 2; });
}

struct Rejection {
  std::string request;
  int status = 400;
};

// Sends each request on a connection of its own and expects it answered
// with an error and the connection closed, without a line in the log.
void expectEachRejected(ServerProcess& server, const std::vector<Rejection>& rejections) {
  for (const auto& [request, status] : rejections) {
    // Large requests are named by their start.
    const std::string shown = testing::PrintToString(request.substr(0, 120));
    Client client;
    client.send(request);
    const Response response = client.read();
    EXPECT_EQ(response.status, status) << shown;
    EXPECT_EQ(response.header("connection"), "close") << shown;
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << shown;
    const std::map<int, std::string> bodies = {{400, "400 Bad Request\n"},
                                               {431, "431 Request Header Fields Too Large\n"},
                                               {501, "501 Not Implemented\n"}};
    EXPECT_EQ(response.body, bodies.at(status)) << shown;
    EXPECT_TRUE(client.closedByServer()) << shown;
  }
  // The start-up lines and the marker's, nothing else.
  EXPECT_EQ(logAfterOneMoreRequest(server).size(), 2U + 2U);
}

void sendMalformedRequestLinesAndTargets(ServerProcess& server) {
  expectEachRejected(
      server, {
                  {"GARBAGE\r\n\r\n"},
                  {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET /% HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET /a\0z HTTP/1.1\r\nHost: x\r\n\r\n"s},
                  {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET * HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"CONNECT localhost:8080 HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {" / HTTP/1.1\r\nHost: x\r\n\r\n"},
                  {"GET /\r\n\r\n"},
                  {"GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
                  {"GET / http/1.1\r\nHost: x\r\n\r\n"},
                  {"GET / HTTP/1.1\nHost: x\n\n"},
                  {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n"},
                  // A client speaking TLS to the plain port.
                  {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(500, '\xa5')},
              });

  // A malformed request after a good one ends the connection after the good
  // one is answered.
  Client mixed;
  mixed.send("GET /good HTTP/1.1\r\nHost: x\r\n\r\nGET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(mixed.read().body, "Hello, /good");
  EXPECT_EQ(mixed.read().status, 400);
  EXPECT_TRUE(mixed.closedByServer());
  EXPECT_EQ(linesOf(logAfterOneMoreRequest(server), mixed.peer()).size(), 2U);
}

void sendHeadsOverTheLimit(ServerProcess& server) {
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": v\r\n";
  expectEachRejected(
      server,
      {
          {"GET / HTTP/1.1\r\nHost: x\r\nX-Large: " + std::string(70000, 'x') + "\r\n\r\n", 431},
          {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
          {manyHeaders + "\r\n", 431},
          {"GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(40000, 'a') +
               "\r\nX-B: " + std::string(40000, 'b') + "\r\n\r\n",
           431},
          {"GET / HTTP/1.1\r\nHost: x\r\n" + repeated("a:\r\n", 32759) + "\r\n", 431},
          // Still being sent when the answer comes.
          {"GET / HTTP/1.1\r\nHost: x\r\nX-Large: " + std::string(8 << 20, 'x') + "\r\n\r\n", 431},
      });

  // A head over the limit that arrives in pieces, each taken by the server
  // before the next comes and each ending one byte into a field.
  Client trickling;
  trickling.send("GET / HTTP/1.1\r\nHost: x\r\nX");
  const std::string field = "X-Filler: 0123456789abcdef\r\n";
  const std::string piece = field.substr(1) + repeated(field, 255) + "X";
  for (std::size_t sent = 0; sent < 2 * 64 * 1024 && trickling.bytesWaiting() == 0;
       sent += piece.size()) {
    trickling.send(piece);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(trickling.read().status, 431);
}

void sendThousandsOfHeaders(ServerProcess&) {
  std::string request = "POST /api/index HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 5000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
  Client client;
  client.send(request + "\r\n");
  EXPECT_EQ(indexMismatch(client.read()), "");
  EXPECT_EQ(indexMismatch(client.request("GET", "/api/index")), "") << "on the same connection";
}

void attemptRequestSmuggling(ServerProcess& server) {
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  expectEachRejected(
      server,
      {
          {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
          {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
          {post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
          {post + "Transfer-Encoding: gzip\r\n\r\nabc", 501},
          {post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
          {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
          {post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
          {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\nabc"},
          {post + "Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
          {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
          {post + "Content-Length: 3, 4\r\n\r\nabcd"},
          {post + "Content-Length: +3\r\n\r\nabc"},
          {post + "Content-Length: -1\r\n\r\nabc"},
          {post + "Content-Length: 18446744073709551616\r\n\r\nabc"},
          {chunked + "zz\r\nabc\r\n0\r\n\r\n"},
          {chunked + "-3\r\nabc\r\n0\r\n\r\n"},
          {chunked + "10000000000000003\r\nabc\r\n0\r\n\r\n"},
          {chunked + "3\r\nabcdef\r\n0\r\n\r\n"},
      });

  // Framings the server does accept must end the body where any reader would.
  Client twice;
  twice.send(
      post +
      "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabcGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(twice.read().body, "Hello, /");
  EXPECT_EQ(twice.read().body, "Hello, /next");

  // HTTP/1.0 has no chunked coding, so an intermediary may read the body
  // differently: the connection ends after the answer, whatever the request
  // asks for, and nothing after the body is taken as a request.
  Client old;
  old.send(
      "POST /old HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n");
  const Response answer = old.read();
  EXPECT_EQ(answer.body, "Hello, /old");
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(old.closedByServer());
}

void sendTenMiBBodies(ServerProcess& server) {
  constexpr long bodySize = 10 << 20;
  const std::string mebibyte(1 << 20, 'x');
  Client client;
  // Answered once first, so that what a connection needs at all is in the
  // baseline.
  EXPECT_EQ(indexMismatch(client.request("GET", "/api/index")), "");
  const long peakBefore = server.peakMemoryKiB();

  client.send("POST /api/index HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bodySize) +
              "\r\n\r\n");
  for (long sent = 0; sent < bodySize; sent += static_cast<long>(mebibyte.size()))
    client.send(mebibyte);
  EXPECT_EQ(indexMismatch(client.read()), "") << "after a body of declared length";

  client.send("POST /api/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (long sent = 0; sent < bodySize; sent += static_cast<long>(mebibyte.size()))
    client.send("100000\r\n" + mebibyte + "\r\n");
  client.send("0\r\n\r\n");
  EXPECT_EQ(indexMismatch(client.read()), "") << "after a chunked body";

  // Peak rather than current memory: a body held and then freed counts too.
  EXPECT_LT(server.peakMemoryKiB() - peakBefore, bodySize / 1024 / 2)
      << "the server held a body in memory";
}

void stopHalfwayWhileOthersAreServed(ServerProcess&) {
  struct Half {
    std::string_view sent;
    std::string_view rest;
  };
  const Half halves[] = {
      {"GET /api/ind", "ex HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"GET /api/index HTTP/1.1\r\nHost: x\r\n", "\r\n"},
      {"POST /api/index HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhalf", "-body"},
      {"POST /api/index HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhal",
       "f-chk\r\n0\r\n\r\n"},
  };
  std::vector<std::unique_ptr<Client>> stalled;
  for (const Half& half : halves) {
    stalled.push_back(std::make_unique<Client>());
    stalled.back()->send(half.sent);
  }
  Client silent;
  Client abandoned;
  abandoned.send("GET /api/index HTTP/1.1\r\nHo");

  for (const int family : {AF_INET, AF_INET6}) {
    for (int i = 0; i < 10; ++i) {
      Client other(family);
      EXPECT_EQ(indexMismatch(other.request("GET", "/api/index")), "") << "while others stall";
    }
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    stalled[i]->send(halves[i].rest);
    EXPECT_EQ(indexMismatch(stalled[i]->read()), "") << halves[i].sent;
  }
}

// Answers queued ahead of the last request a connection serves reach a
// client that pipelines more behind it and only reads afterwards.
void pipelineBeyondTheLastRequest(ServerProcess& server) {
  constexpr std::size_t greetings = 2000;
  const std::string ahead = repeated("GET / HTTP/1.1\r\nHost: x\r\n\r\n", greetings);
  const std::string behind(16 << 10, 'j');
  for (const std::string_view last : {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                                      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    Client client(AF_INET, 16 << 10);
    client.send(ahead + std::string(last) + behind);
    // Read only once the server has handled every greeting and so has come
    // to the end of the connection, with most answers still to deliver.
    server.lines(
        [&](const auto& lines) { return linesOf(lines, client.peer()).size() >= 2 * greetings; });
    std::size_t answered = 0;
    for (std::size_t i = 0; i < greetings; ++i) answered += client.read().body == "Hello, /";
    EXPECT_EQ(answered, greetings) << last;
    EXPECT_EQ(client.read().header("connection"), "close") << last;
    EXPECT_TRUE(client.closedByServer()) << last;
  }
}

void resetMidResponse(ServerProcess& server) {
  const long peakBefore = server.peakMemoryKiB();
  Client client;
  // Index requests, pipelined without reading a single answer, until the
  // server has taken none for a while: by then answers wait for the client
  // and the server is blocked writing more.
  const std::string batch = repeated("GET /api/index HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  constexpr std::size_t mostSent = 16 << 20;
  constexpr int mostRefusals = 100;
  std::size_t sent = 0;
  int refusals = 0;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (sent < mostSent && refusals < mostRefusals &&
         std::chrono::steady_clock::now() < deadline) {
    const std::string_view rest = std::string_view(batch).substr(sent % batch.size());
    const std::size_t taken = client.sendWithoutWaiting(rest);
    sent += taken;
    refusals = taken == 0 ? refusals + 1 : 0;
    if (taken == 0) std::this_thread::sleep_for(2ms);
  }
  // A server that read on would hold the answers to every request.
  EXPECT_LT(server.peakMemoryKiB() - peakBefore, 16 * 1024)
      << "after " << sent << " bytes of requests, the server had not stopped reading";
  client.reset();
}

void sendMissingRepeatedAndInvalidHosts(ServerProcess& server) {
  expectEachRejected(server, {
                                 {"GET / HTTP/1.1\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
                                 {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: a%2\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n"},
                                 {"GET / HTTP/1.1\r\nHost: [::g]:80\r\n\r\n"},
                             });

  // What a Host may be; and HTTP/1.0 needs none.
  for (const std::string_view host :
       {"", "localhost", "localhost:8080", "127.0.0.1:8080", "[::1]:8080", "[v7.x]", "a%41b"}) {
    Client client;
    client.send("GET /h HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    EXPECT_EQ(client.read().body, "Hello, /h") << host;
  }
  Client old;
  old.send("GET /h HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().body, "Hello, /h");
}

constexpr rlim_t lowOpenFileLimit = 64;

void exhaustOpenFilesWithIdleAndIncompleteConnections(ServerProcess& server) {
  using Clients = std::vector<std::unique_ptr<Client>>;
  const auto openIncomplete = [](Clients& clients, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->send("GET /api/index HTTP/1.1\r\nHo");
    }
  };
  const auto serveFresh = [](int count) {
    for (int i = 0; i < count; ++i) {
      Client fresh;
      ASSERT_EQ(indexMismatch(fresh.request("GET", "/api/index")), "") << "fresh " << i;
    }
  };
  const auto completeNewest = [](Clients& incomplete) {
    incomplete.back()->send("st: x\r\n\r\n");
    EXPECT_EQ(indexMismatch(incomplete.back()->read()), "") << "the newest incomplete request";
  };

  // More requests whose head never ends than the server has descriptors
  // for: the longest waiting make room for the newer ones and fresh clients.
  Clients incomplete;
  openIncomplete(incomplete, 60);
  ASSERT_NO_FATAL_FAILURE(serveFresh(5));
  EXPECT_TRUE(incomplete.front()->endedByServer()) << "the longest incomplete request was kept";
  completeNewest(incomplete);
  const std::size_t openBefore = server.openFileCount() - incomplete.size();
  incomplete.clear();
  ASSERT_TRUE(eventually([&] { return server.openFileCount() <= openBefore; }));

  // Idle connections go first, the longest idle first.
  Clients idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>());
    ASSERT_EQ(idle.back()->request("GET", "/" + std::to_string(i)).status, 200) << "idle " << i;
  }
  openIncomplete(incomplete, 10);
  ASSERT_NO_FATAL_FAILURE(serveFresh(5));
  EXPECT_TRUE(idle.front()->endedByServer()) << "the longest idle connection was kept";
  completeNewest(incomplete);
  idle.clear();
  incomplete.clear();

  // One line as reclaiming starts and one as it ends, not one a connection:
  // a few of each for the two scenarios, against some eighty closed. A slower
  // server (under emulation, say) may run out again between the test's
  // clients, so a few more episodes are no fault.
  const auto count = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
  };
  const std::string started = "Out of file descriptors with ";
  const std::string ended = "File descriptors available again: closed ";
  const auto lines = server.lines([&](const auto& all) {
    return count(all, ended) > 0 && count(all, ended) == count(all, started);
  });
  EXPECT_GE(count(lines, started), 1);
  EXPECT_LE(count(lines, started), 10);
  EXPECT_EQ(count(lines, ended), count(lines, started));
}

void stayConnectedAfterRejection(ServerProcess&) {
  // More rejected clients than the server has descriptors for, none of
  // which ever closes its end. A server that waited for them to close
  // would run out of descriptors for good.
  constexpr int connections = 60;
  std::vector<std::unique_ptr<Client>> staying;
  for (int i = 0; i < connections; ++i) {
    staying.push_back(std::make_unique<Client>());
    staying.back()->send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_EQ(staying.front()->read().status, 400);

  // Queued behind them, and served once the server has let go of them.
  Client queued;
  EXPECT_EQ(indexMismatch(queued.request("GET", "/api/index")), "");
}

void serveTwoHundredParallelClients(ServerProcess& server) {
  constexpr int clientCount = 200;
  constexpr int requestsPerClient = 50;
  std::atomic<int> correct = 0;
  std::mutex faultMutex;
  std::string firstFault;
  const auto noteFault = [&](const std::string& fault) {
    const std::lock_guard lock(faultMutex);
    if (firstFault.empty()) firstFault = fault;
  };
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clientCount; ++c) {
      threads.emplace_back([&, family = c % 2 == 0 ? AF_INET : AF_INET6] {
        try {
          Client client(family);
          for (int r = 0; r < requestsPerClient; ++r) {
            const std::string fault = indexMismatch(client.request("GET", "/api/index"));
            if (fault.empty()) {
              ++correct;
            } else {
              noteFault(fault);
            }
          }
        } catch (const std::exception& e) {
          noteFault(e.what());
        }
      });
    }
  }
  constexpr int requests = clientCount * requestsPerClient;
  EXPECT_EQ(correct, requests) << firstFault;

  // Every request logged in two whole lines.
  const auto lines = server.lines([](const auto& all) { return all.size() >= 2 + 2 * requests; });
  EXPECT_EQ(lines.size(), 2U + 2 * requests);
  const std::regex startsWithTime("^" + timePrefix);
  for (const std::string& line : lines) {
    if (!std::regex_search(line, startsWithTime)) {
      ADD_FAILURE() << "a mixed line: " << line;
      break;
    }
  }
}

struct HostileCase {
  std::string_view name;
  void (*misbehave)(ServerProcess&);
  std::optional<rlim_t> openFileLimit = std::nullopt;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) {
  *out << hostile.name;
}

const HostileCase hostileCases[] = {
    {"MalformedRequestLinesAndTargets", sendMalformedRequestLinesAndTargets},
    {"HeadsOverTheLimit", sendHeadsOverTheLimit},
    {"ThousandsOfHeaders", sendThousandsOfHeaders},
    {"RequestSmuggling", attemptRequestSmuggling},
    {"TenMiBBodies", sendTenMiBBodies},
    {"HalfRequestsWhileOthersAreServed", stopHalfwayWhileOthersAreServed},
    {"PipelinedBeyondTheLastRequest", pipelineBeyondTheLastRequest},
    {"ResetMidResponse", resetMidResponse},
    {"MissingRepeatedAndInvalidHosts", sendMissingRepeatedAndInvalidHosts},
    {"OpenFilesExhaustedByIdleAndIncompleteConnections",
     exhaustOpenFilesWithIdleAndIncompleteConnections, lowOpenFileLimit},
    {"RejectedClientsStayingConnected", stayConnectedAfterRejection, lowOpenFileLimit},
    {"TwoHundredParallelClients", serveTwoHundredParallelClients},
};

class HostileClient : public InPrivateNetwork, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileClient, LeavesTheServerAnsweringTheIndex) {
  std::optional<ServerProcess> server;
  ASSERT_NO_FATAL_FAILURE(start(server, GetParam().openFileLimit));
  GetParam().misbehave(*server);
  ASSERT_TRUE(server->isRunning()) << "the server ended";
  Client client;
  EXPECT_EQ(indexMismatch(client.request("GET", "/api/index")), "");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileClient, testing::ValuesIn(hostileCases),
                         [](const auto& hostile) { return std::string(hostile.param.name); });

}  // namespace
