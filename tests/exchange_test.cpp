// The HTTP/1 exchange fed in-process: request bytes in, response bytes and a
// verdict out.
#include "vorl_server/http/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using vorl::http::Exchange;
using vorl::http::ExchangeScratch;
using vorl::http::Handler;
using vorl::http::Request;
using vorl::http::ResponseWriter;
using vorl::http::Verdict;

// The status codes of the responses in out, in order.
std::vector<int> statuses(std::string_view out) {
  std::vector<int> found;
  for (std::size_t at = 0; (at = out.find("HTTP/1.1 ", at)) != std::string_view::npos; at += 9) {
    found.push_back(std::stoi(std::string(out.substr(at + 9, 3))));
  }
  return found;
}

class ExchangeTest : public testing::Test {
 protected:
  // Feeds input in pieces of at most pieceSize bytes, as reads would bring
  // it, giving again what the exchange left; returns what it answered.
  std::string feedInPieces(Exchange& exchange, std::string_view input, std::size_t pieceSize) {
    std::string out;
    std::string pending;
    for (std::size_t at = 0; at < input.size(); at += pieceSize) {
      pending += input.substr(at, pieceSize);
      pending.erase(0, exchange.feed(scratch_, pending, "127.0.0.1:1", out));
    }
    return out;
  }

  Handler handler_ = [](const Request& r, ResponseWriter& w) { w.print("Hello, {}", r.path); };
  ExchangeScratch scratch_{handler_};
};

struct VerdictCase {
  std::string_view input;
  std::vector<int> statuses;
  Verdict verdict;
};

TEST_F(ExchangeTest, AnswersAndJudgesTheConnectionWhateverPiecesTheBytesComeIn) {
  const VerdictCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {200}, Verdict::more},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 200},
       Verdict::more},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n",
       {200},
       Verdict::close},
      {"GET / HTTP/1.0\r\n\r\n", {200}, Verdict::close},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}, Verdict::more},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {200}, Verdict::more},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {200},
       Verdict::more},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       {100},
       Verdict::more},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {200}, Verdict::more},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}, Verdict::linger},
      {"GET / HTTP/1.1\r\n\r\n", {400}, Verdict::linger},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {400}, Verdict::linger},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {501},
       Verdict::linger},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 400},
       Verdict::linger},
  };
  for (const VerdictCase& c : cases) {
    for (const std::size_t pieceSize : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      Exchange exchange;
      const std::string out = feedInPieces(exchange, c.input, pieceSize);
      EXPECT_EQ(statuses(out), c.statuses)
          << testing::PrintToString(c.input) << " in pieces of " << pieceSize;
      EXPECT_EQ(exchange.verdict(), c.verdict) << testing::PrintToString(c.input);
    }
  }
}

TEST_F(ExchangeTest, MeasuresTheWholeHeadAgainstItsLimit) {
  const std::string atLimit = [] {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
    head += std::string(vorl::http::headLimit - head.size() - 4, 'v');
    return head + "\r\n\r\n";
  }();
  ASSERT_EQ(atLimit.size(), vorl::http::headLimit);
  const std::string overLimit = "GET / HTTP/1.1\r\nHost: x\r\nY: z\r\n" + atLimit.substr(25);
  const std::string manyFields = [] {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 32759; ++i) head += "a:\r\n";
    return head + "\r\n";
  }();
  for (const std::size_t pieceSize : {std::size_t{65536}, std::size_t{1000}, std::size_t{17}}) {
    const auto statusesOf = [&](std::string_view input) {
      Exchange exchange;
      return statuses(feedInPieces(exchange, input, pieceSize));
    };
    EXPECT_EQ(statusesOf(atLimit), std::vector{200}) << "pieces of " << pieceSize;
    EXPECT_EQ(statusesOf(overLimit), std::vector{431}) << "pieces of " << pieceSize;
    EXPECT_EQ(statusesOf(manyFields), std::vector{431}) << "pieces of " << pieceSize;
  }
}

TEST_F(ExchangeTest, PutsOffRequestsOnceTheOutputIsFullAndKeepsBodiesInProgress) {
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  Exchange exchange;
  std::string out;
  std::size_t answered = 0;
  std::string_view input = pipelined;
  while (!input.empty()) {
    const std::size_t used = exchange.feed(scratch_, input, "p", out);
    ASSERT_GT(used, 0U);
    EXPECT_LT(out.size(), vorl::http::outputThreshold + 1024) << "output gathered without bound";
    input.remove_prefix(used);
    answered += statuses(out).size();
    out.clear();
  }
  EXPECT_EQ(answered, 2000U);

  // A body still arriving is the exchange's own to finish.
  Exchange posting;
  const std::string_view head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab";
  EXPECT_EQ(posting.feed(scratch_, head, "p", out), head.size());
  EXPECT_TRUE(posting.inRequest());
  EXPECT_FALSE(posting.inHead());
  const std::string_view rest = "cdGET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(posting.feed(scratch_, rest, "p", out), rest.size());
  EXPECT_EQ(statuses(out), (std::vector{200, 200}));
  EXPECT_FALSE(posting.inRequest());

  // Stopping: nothing more is taken.
  posting.finish();
  out.clear();
  EXPECT_EQ(posting.feed(scratch_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "p", out), 0U);
  EXPECT_EQ(posting.verdict(), Verdict::close);
}

TEST(HostField, AcceptsHostsAndPortsAndRefusesAnythingElse) {
  for (const std::string_view valid : {"", "localhost", "localhost:8080", "a.b-c_d~e", "a%41",
                                       "127.0.0.1:80", "[::1]", "[::1]:8080", "[v7.x:y]", "x:"}) {
    EXPECT_TRUE(vorl::http::isValidHost(valid)) << valid;
  }
  for (const std::string_view invalid : {"a b", "a/b", "user@a", "a:8x", "a%2", "a%zz", "[::1",
                                         "[::g]", "[::1]x", "a:1:2", "\x7f", "[v.x]"}) {
    EXPECT_FALSE(vorl::http::isValidHost(invalid)) << invalid;
  }
}

}  // namespace
