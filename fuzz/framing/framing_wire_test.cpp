// The framing check's streams sent to the real vorl_server: what the
// exchange decides in process is what the server does on the wire. For each
// stream, the server answers as many requests as the exchange took (and the
// refusal, with its status, where it refused one), closes where the
// exchange ends the connection, and where the connection stays open between
// requests, a request sent after the stream is answered as the next one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fuzz/framing/generator.hpp"
#include "fuzz/framing/server_side.hpp"
#include "tests/server_harness.hpp"

namespace {

using namespace vorl::test;
using namespace vorl::framing;

constexpr std::uint64_t seed = 20261218;
constexpr std::uint64_t streams = 5000;

class FramingOnTheWire : public InPrivateNetwork {};

// Reads a final response, after any interim ones.
Response finalResponse(Client& client, bool toHead) {
  Response response;
  do {
    response = client.read(toHead);
  } while (response.status / 100 == 1);
  return response;
}

TEST_F(FramingOnTheWire, TheServerSplitsEveryStreamAsTheExchangeDoes) {
  std::optional<ServerProcess> server;
  start(server);
  for (std::uint64_t index = 0; index < streams; ++index) {
    const std::string bytes = generateStream(seed, index).bytes;
    const std::size_t whole[] = {bytes.size()};
    const Verdict verdict = exchangeVerdict(bytes, whole);
    SCOPED_TRACE("stream " + std::to_string(index) + " of seed " + std::to_string(seed) + ": " +
                 escape(bytes) + "\n" + toText(verdict));

    Client client;
    ASSERT_TRUE(client.connected());
    client.send(bytes);
    for (const ParsedRequest& request : verdict.requests) {
      EXPECT_NE(finalResponse(client, request.method == "HEAD").status, 0);
    }
    if (verdict.ending == Ending::error) {
      EXPECT_EQ(std::to_string(finalResponse(client, false).status), verdict.reason.substr(0, 3));
    }
    const bool closes = verdict.ending == Ending::error ||
                        (!verdict.requests.empty() && !verdict.requests.back().keepAlive);
    if (closes) {
      EXPECT_TRUE(client.endedByServer()) << "the connection stays open";
    } else if (verdict.ending == Ending::clean && !bytes.ends_with('\r')) {
      // (A CR left at the end may begin the line ending of an empty line.)
      EXPECT_EQ(client.request("GET", "/api/index").status, 200)
          << "the stream did not end where it seemed to";
    }
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
