// Fair shares of the relay's pools: one address (127.0.0.N are all this
// machine, each standing for one address of the public) can hold only a
// share of a tunnel's open requests, of the connections and of the tunnels,
// so the rest stay for everyone else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::StartsWith;

class FairShares : public RelayTest {};

TEST_F(FairShares, UploadsDrippingFromOneAddressLeaveTheHostToEveryoneElse) {
  start_relay();
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_EQ(register_host(*host, "desk")->slug, "desk");
  ProbeHost answering(*host);

  // 64 uploads that each send one byte of the 100,000 they announce.
  std::vector<core::FileDescriptor> drips;
  for (int n = 0; n < 64; ++n) {
    drips.push_back(connect_from("127.0.0.2", relay_->port()));
    ASSERT_TRUE(send_all(drips.back().get(),
                         "POST /h/desk/api/v1/upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\nx"));
  }
  // Its share (16) reaches the host; the rest are told to wait their turn.
  ASSERT_TRUE(eventually([&] { return answering.heads() >= 16; })) << answering.heads();
  std::vector<std::string> answers(drips.size());
  const auto refused = [&] {
    for (std::size_t n = 0; n < drips.size(); ++n) {
      if (answers[n].empty()) answers[n] = read_some(drips[n].get(), std::chrono::milliseconds(0));
    }
    return std::count_if(answers.begin(), answers.end(), [](const std::string& a) { return !a.empty(); });
  };
  EXPECT_TRUE(eventually([&] { return refused() >= 48; })) << refused();
  for (const std::string& answer : answers) {
    if (!answer.empty()) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 429"));
    }
  }
  EXPECT_EQ(refused(), 48);
  EXPECT_EQ(answering.heads(), 16);

  // Another address is served meanwhile.
  auto probe = curl({"--interface", "127.0.0.3", relay_->url("/h/desk/probe")});
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(probe->body, "ok");
}

TEST_F(FairShares, OneAddressHoldsAShareOfTheConnectionsAndOfTheTunnels) {
  start_relay({"--max-connections-per-address", "4", "--max-tunnels-per-address", "2"});
  std::vector<core::FileDescriptor> held;
  for (int n = 0; n < 4; ++n) held.push_back(connect_from("127.0.0.2", relay_->port()));
  auto past_share = connect_from("127.0.0.2", relay_->port());
  EXPECT_EQ(read_some(past_share.get(), std::chrono::seconds(5)), "closed");
  for (const auto& connection : held) EXPECT_EQ(read_some(connection.get(), std::chrono::milliseconds(10)), "");
  auto elsewhere = curl({"--interface", "127.0.0.3", relay_->url("/nothing-here")});
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_EQ(elsewhere->status, 404);

  // Tunnels: two from 127.0.0.1, the third is refused.
  auto first = tunnel();
  auto second = tunnel();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(register_host(*first, "one").has_value());
  ASSERT_TRUE(register_host(*second, "two").has_value());
  auto third = TunnelClient::connect(relay_->port(), "/__tunnel");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().status, 429);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
