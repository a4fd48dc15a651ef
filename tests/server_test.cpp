// End-to-end tests of the real vorl_server program, run in a network
// namespace of this test program's own so that each server it starts can
// own port 8080 without touching the host's network.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/server_harness.hpp"
#include "version/vorl_version.hpp"

namespace {

using namespace vorl::test;

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold for bytes above 0x7f.
std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Puts a backslash before each regex metacharacter, so that text from a peer address or a path
// matches only itself: "[::1]:80" becomes "\[::1\]:80". In the replacement, $& stands for the
// matched character.
std::string escapeRegex(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Here path is the form the server logs, decoded and without its query, not the target the client
// sent. Only the fixed middle part is escaped; timePrefix and the closing date and time stay live
// patterns.
std::string arrivalPattern(const std::string& peer, std::string_view method,
                           std::string_view path) {
  return timePrefix +
         escapeRegex("[" + peer + "] " + std::string(method) + " " + std::string(path)) +
         R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
}

// Accepts durations such as "850µs", "1.5ms" or "1m2.5s": hours and minutes are optional, the last
// number and its unit are not. The units form an alternation rather than a bracket class because
// µs takes several bytes.
std::string completionPattern(const std::string& peer) {
  return timePrefix + escapeRegex("[" + peer + "]") +
         R"( Completed in (\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s))";
}

// A server started for each test.
class Server : public InPrivateNetwork {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function, so its outcome has to
    // be checked before a server is started outside a working private network.
    InPrivateNetwork::SetUp();
    if (!HasFatalFailure()) start(server_);
  }

  // Waits until the server has logged count lines for peer, and returns them.
  std::vector<std::string> linesFor(const std::string& peer, std::size_t count) {
    // The wait may also end because patience ran out, and more lines than asked for may have
    // arrived, so the result can be shorter or longer than count. Callers must check its size
    // before indexing.
    return linesOf(
        server_->lines([&](const auto& lines) { return linesOf(lines, peer).size() >= count; }),
        peer);
  }

  // Expects the server to have logged for peer, in this order, the arrival
  // line of each request (method and logged path) and its completion line.
  void expectRequestLines(
      const std::string& peer,
      std::initializer_list<std::pair<std::string_view, std::string_view>> requests) {
    // Each request accounts for two lines, so five requests need exactly ten. The assertion also
    // keeps the iterator below from running past the end when lines are missing.
    const auto lines = linesFor(peer, 2 * requests.size());
    ASSERT_EQ(lines.size(), 2 * requests.size());
    auto line = lines.begin();
    // Arrival and completion must alternate, which means that a pipelined request is not logged as
    // arrived before the one ahead of it has completed.
    for (const auto& [method, path] : requests) {
      EXPECT_TRUE(std::regex_match(*line, std::regex(arrivalPattern(peer, method, path)))) << *line;
      ++line;
      EXPECT_TRUE(std::regex_match(*line, std::regex(completionPattern(peer)))) << *line;
      ++line;
    }
  }

  // Optional because the server can start only once SetUp has prepared the network. Each test has
  // its own fixture object, so neither log lines nor connections carry over between tests.
  std::optional<ServerProcess> server_;
};

TEST_F(Server, ServesTheIndexAsJson) {
  Client client;
  const Response response = client.request("GET", "/api/index");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("content-length"), std::to_string(expectedIndex().size()));
  // Checks only the shape of the date, with a two-digit day and GMT, not that it is the current
  // time.
  EXPECT_TRUE(std::regex_match(
      response.header("date"),
      std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << response.header("date");
  // expectedIndex comes from the same catalogue as the server's answer, so a changed catalogue
  // would alter both sides alike. The literal size notices such a change and has to be updated
  // with it.
  EXPECT_EQ(response.body.size(), 392U);
  EXPECT_EQ(response.body, expectedIndex());
}

TEST_F(Server, AnswersEveryMethodAndQueryWithTheSameIndex) {
  Client client;
  // All five share one connection, so the server must consume each body exactly, by Content-Length
  // or by chunks up to the zero-sized one. A leftover "a=1" would otherwise be read as the start
  // of the DELETE request.
  const std::string requests[] = {
      "GET /api/index?x=1&y HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /api/index HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\na=1",
      "DELETE /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "PUT /api/index HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "BREW /api/index HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  for (const std::string& request : requests) {
    client.send(request);
    const Response response = client.read();
    EXPECT_EQ(response.status, 200) << request;
    EXPECT_EQ(response.header("content-type"), "application/json") << request;
    EXPECT_EQ(response.body, expectedIndex()) << request;
  }
}

TEST_F(Server, GreetsEveryOtherPathWithItsEscapedDecodedForm) {
  struct Case {
    std::string_view target;
    std::string_view body;
    std::string_view contentType = "text/plain; charset=utf-8";
  };
  // The path is decoded first and escaped afterwards, so %3C turns into < and then &lt;. The query
  // is dropped, and a trailing slash, other letter case or an extra character is enough to miss
  // the index. A decoded 0x01 changes the content type, while a tab does not.
  const Case cases[] = {
      {"/", "Hello, /"},
      {"/a%20b", "Hello, /a b"},
      {"/%3Cb%3E", "Hello, /&lt;b&gt;"},
      {"/%22quoted%22", "Hello, /&#34;quoted&#34;"},
      {"/it%27s", "Hello, /it&#39;s"},
      {"/a&b", "Hello, /a&amp;b"},
      {"/api/index/", "Hello, /api/index/"},
      {"/API/INDEX", "Hello, /API/INDEX"},
      {"/api/index2", "Hello, /api/index2"},
      {"/greeting?name=x", "Hello, /greeting"},
      {"/\"<>{}|\\^`", "Hello, /&#34;&lt;&gt;{}|\\^`"},
      {"/%01", "Hello, /\x01", "application/octet-stream"},
      {"/tab%09ok", "Hello, /tab\tok"},
  };
  Client client;
  for (const Case& c : cases) {
    const Response response = client.request("GET", c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(response.header("content-type"), c.contentType) << c.target;
    // The length counts the escaped body: "/%3Cb%3E" gives "Hello, /&lt;b&gt;", which is 17 bytes.
    EXPECT_EQ(response.header("content-length"), std::to_string(c.body.size())) << c.target;
  }
}

TEST_F(Server, RedirectsNonCanonicalPathsToAnEncodedLocation) {
  // Repeated slashes and dot segments are resolved while the query is carried over untouched.
  // Escapes survive in the location, so "/a%20b//c" leads to "/a%20b/c" with no bare space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"//api/index", "/api/index"},
      {"/x/../api/index", "/api/index"},
      {"/a/./b?q=1", "/a/b?q=1"},
      {"/..", "/"},
      {"/a%20b//c?x=%20", "/a%20b/c?x=%20"},
      // Decoded CR, LF and NUL must not reach the header as they are.
      {"/a%0D%0ALocation:%20/evil/.", "/a%0D%0ALocation:%20/evil"},
      {"/%00//x", "/%00/x"},
  };
  Client client;
  for (const auto& [target, location] : cases) {
    const Response response = client.request("GET", target);
    EXPECT_EQ(response.status, 301) << target;
    EXPECT_EQ(response.header("location"), location) << target;
    EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size())) << target;
    EXPECT_FALSE(response.body.empty()) << target;
  }
}

TEST_F(Server, AnswersHeadWithTheLengthOfTheBodyItLeavesOut) {
  Client client;
  const Response index = client.request("HEAD", "/api/index");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-length"), std::to_string(expectedIndex().size()));
  EXPECT_EQ(index.header("content-type"), "application/json");
  const Response greeting = client.request("HEAD", "/");
  // "Hello, /" is 8 bytes long.
  EXPECT_EQ(greeting.header("content-length"), "8");
  EXPECT_EQ(greeting.header("content-type"), "text/plain; charset=utf-8");
  // Had a body been sent, it would now stand where this response's head is.
  EXPECT_EQ(client.request("GET", "/after").body, "Hello, /after");
}

// The line end after the POST body is one old clients add: not a request.
TEST_F(Server, AnswersPipelinedRequestsInOrder) {
  Client client;
  // Everything goes out before the first answer is read, so the server has to find where each
  // request ends within one run of bytes.
  client.send(
      "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/index HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /third HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /fourth HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody\r\n"
      "GET //fifth HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "Hello, /first");
  EXPECT_EQ(client.read().body, expectedIndex());
  // "Hello, /third" would be 13 bytes. Without true, read would take the following response's
  // bytes for that body.
  EXPECT_EQ(client.read(true).header("content-length"), "13");
  EXPECT_EQ(client.read().body, "Hello, /fourth");
  EXPECT_EQ(client.read().header("location"), "/fifth");

  // The log shows "//fifth" as it was asked for, not the cleaned path of the redirect.
  expectRequestLines(client.peer(), {{"GET", "/first"},
                                     {"GET", "/api/index"},
                                     {"HEAD", "/third"},
                                     {"POST", "/fourth"},
                                     {"GET", "//fifth"}});
}

TEST_F(Server, KeepsConnectionsOpenAsTheHttpVersionAndConnectionHeaderSay) {
  for (const std::string_view request :
       {"GET /old HTTP/1.0\r\n\r\n", "GET /old HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    // A new client for each request, since the server is expected to end both connections.
    Client client;
    client.send(request);
    const Response response = client.read();
    EXPECT_EQ(response.body, "Hello, /old") << request;
    EXPECT_EQ(response.header("connection"), "close") << request;
    // This holds only if nothing is left over from the last read, so it also shows that no stray
    // bytes followed the body.
    EXPECT_TRUE(client.closedByServer()) << request;
  }
  {
    Client client;
    client.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read().header("connection"), "keep-alive");
    // The header alone would prove little; a second answer on the same socket shows that the
    // connection really stayed open.
    client.send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read().body, "Hello, /again");
  }
  {
    Client client;
    // HTTP/1.1 connections persist by default, so the server sends no Connection header, and
    // header() reports "(none)".
    EXPECT_EQ(client.request("GET", "/one").header("connection"), "(none)");
    EXPECT_EQ(client.request("GET", "/two").body, "Hello, /two");
  }
}

TEST_F(Server, InvitesTheBodyOfARequestThatExpectsToContinue) {
  Client client;
  client.send(
      "POST /api/index HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this interim response arrives. The final response is a separate
  // one, read after the five bytes are sent.
  EXPECT_EQ(client.read().status, 100);
  client.send("hello");
  const Response response = client.read();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, expectedIndex());
  // Shows that "hello" was consumed as the body and not left in front of this request.
  EXPECT_EQ(client.request("GET", "/next").body, "Hello, /next");
}

TEST_F(Server, LogsStartAndListeningLines) {
  const auto lines = server_->lines([](const auto& all) { return all.size() >= 2; });
  // Needed before indexing, as the wait can end with fewer lines.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(timePrefix + escapeRegex("Starting Vorlmark server version: " +
                                                    upperCase(std::string(vorl::vorl_version))))))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(timePrefix + "Listening on http://localhost:8080")))
      << lines[1];
}

TEST_F(Server, LogsArrivalAndCompletionOfEachRequestFromIpv4AndIpv6Peers) {
  for (const int family : {AF_INET, AF_INET6}) {
    Client client(family);
    // The port in the peer address singles out this client's lines from those of the other
    // connections in the same log.
    const std::string peer = client.peer();
    EXPECT_TRUE(peer.starts_with(family == AF_INET ? "127.0.0.1:" : "[::1]:")) << peer;
    client.request("GET", "/api/index");
    client.request("POST", "/a%20b%20c?q=1");
    client.request("GET", "/x/../api/index");
    // A decoded line feed would end the line and start a forged one.
    client.request("GET", "/a%0A2024/01/01%2000:00:00%20forged");

    // Spaces are logged decoded and queries are left out, but the line feed keeps its %0A form.
    // The dotted path appears as requested, before the redirect.
    expectRequestLines(peer, {{"GET", "/api/index"},
                              {"POST", "/a b c"},
                              {"GET", "/x/../api/index"},
                              {"GET", "/a%0A2024/01/01 00:00:00 forged"}});
  }
  // No waiting is needed here, because expectRequestLines has already waited for the lines of both
  // clients.
  for (const std::string& line : server_->lines([](const auto&) { return true; })) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + timePrefix)))
        << "a line without its time: " << line;
  }
}

TEST_F(Server, SecondServerOnTheBusyPortLogsTheFailureAndExitsWith1) {
  // Runs in the same network as server_, which already holds port 8080.
  ServerProcess second;
  EXPECT_EQ(second.waitForExit(), std::optional<int>(1));
  const auto lines = second.linesAfterExit();
  // The listening line is logged before the port proves to be taken, so the failure comes third.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(timePrefix + "Starting Vorlmark server version: .*")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(timePrefix + "Listening on http://localhost:8080")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(timePrefix + "Address already in use")))
      << lines[2];
  // The first server must keep answering after the second one has failed.
  EXPECT_EQ(Client().request("GET", "/still-here").body, "Hello, /still-here");
}

}  // namespace
