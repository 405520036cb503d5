// Public requests whose body framing is unsound are refused with 400 and
// their connection closed, as the LAN listener does: what follows such a
// head never reaches the host as a request of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RelayFraming, UnsoundFramingIsRefusedAndNothingBehindItReachesTheHost) {
  TempDir dir;
  auto relay = RelayProcess::start(QUILLET_RELAY_BINARY, {}, dir.path(), {"QUILLET_LOG=debug"});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  auto host = TunnelClient::connect(relay->port(), "/__tunnel");
  ASSERT_TRUE(host.has_value());
  ASSERT_EQ(register_host(**host, "desk")->slug, "desk");
  std::optional<ProbeHost> answering(std::in_place, **host);

  const std::string smuggled = "GET /h/desk/smuggled HTTP/1.1\r\nHost: relay\r\n\r\n";
  const std::vector<std::string> heads = {
      "POST /h/desk/a HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /h/desk/a HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
      "POST /h/desk/a HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /h/desk/a HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "POST /h/desk/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST /h/desk/a HTTP/1.1\r\nHost: relay\r\nHost: other\r\nContent-Length: 0\r\n\r\n",
      "POST /api/tv/pair/claim HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: xchunked\r\n\r\n",
  };
  for (const std::string& head : heads) {
    auto connection = connect_from("127.0.0.2", relay->port());
    ASSERT_TRUE(send_all(connection.get(), head + smuggled)) << head;
    const std::string answer = read_some(connection.get(), std::chrono::seconds(5));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400")) << head;
    EXPECT_THAT(answer, HasSubstr("connection: close")) << head;
    // Nothing more comes on it: no answer to the smuggled request.
    std::string rest;
    for (std::string more; (more = read_some(connection.get(), std::chrono::seconds(5))) != "closed" && !more.empty();) {
      rest += more;
    }
    EXPECT_THAT(rest, Not(HasSubstr("HTTP/1.1"))) << head;
  }
  // A sound request behind them all: once it is answered, the host has seen
  // it alone.
  auto probe = curl({relay->url("/h/desk/probe?requestId=r-123&token=t")});
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->status, 200);
  EXPECT_THAT(answering->paths(), ElementsAre("/probe?requestId=r-123&token=t"));

  // The debug log names neither the pairing request nor the token.
  answering.reset();
  host->reset();
  auto stopped = relay->stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_THAT(relay->log(), HasSubstr("requestId=[redacted]"));
  EXPECT_THAT(relay->log(), Not(HasSubstr("r-123")));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
