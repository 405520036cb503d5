// Fair shares of the relay's pools: one address (127.0.0.N are all this
// machine, each standing for one address of the public) can hold only a
// share of a tunnel's open requests, of the connections and of the tunnels,
// so the rest stay for everyone else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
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

// Parties that together fill a tunnel with dripping uploads (four at their
// share of 16, or eight at 8) cannot keep a newcomer out: the request of the
// largest holder that has sent nothing for the longest gives way, its
// client is told 503, and the newcomer is served, every time the parties
// fill the tunnel again.
TEST_F(FairShares, AddressesThatFillATunnelWithDripsStillLetANewcomerIn) {
  for (const int addresses : {4, 8}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    start_relay();
    auto host = tunnel();
    ASSERT_TRUE(host);
    ASSERT_EQ(register_host(*host, "desk")->slug, "desk");
    ProbeHost answering(*host);
    std::vector<core::FileDescriptor> drips;
    std::vector<std::string> sources;
    std::vector<std::string> answers;
    const auto drip_from = [&](const std::string& source) {
      drips.push_back(connect_from(source, relay_->port()));
      sources.push_back(source);
      answers.emplace_back();
      return send_all(drips.back().get(),
                      "POST /h/desk/api/v1/upload HTTP/1.1\r\nHost: relay\r\nContent-Length: 100000\r\n\r\nx");
    };
    for (int n = 0; n < 64; ++n) ASSERT_TRUE(drip_from("127.0.0." + std::to_string(2 + n % addresses)));
    ASSERT_TRUE(eventually([&] { return answering.heads() >= 64; })) << answering.heads();
    // The drips that were told to go, by index.
    const auto cut = [&] {
      std::vector<std::size_t> told;
      for (std::size_t n = 0; n < drips.size(); ++n) {
        if (answers[n].empty()) answers[n] = read_some(drips[n].get(), std::chrono::milliseconds(0));
        if (!answers[n].empty()) told.push_back(n);
      }
      return told;
    };

    std::vector<std::size_t> gone_before;
    for (std::size_t round = 1; round <= 3; ++round) {
      auto probe = curl({"--interface", "127.0.0.100", relay_->url("/h/desk/probe")});
      ASSERT_TRUE(probe.has_value()) << probe.error();
      EXPECT_EQ(probe->status, 200) << "round " << round;
      EXPECT_EQ(probe->body, "ok");
      ASSERT_TRUE(eventually([&] { return cut().size() >= round; })) << cut().size();
      const auto told = cut();
      std::vector<std::size_t> gone;
      std::set_difference(told.begin(), told.end(), gone_before.begin(), gone_before.end(), std::back_inserter(gone));
      ASSERT_EQ(gone.size(), 1u);
      gone_before = told;
      EXPECT_THAT(answers[gone.front()], StartsWith("HTTP/1.1 503")) << answers[gone.front()];
      // Its party takes the place back: the tunnel is full again. The probe
      // may still hold its place for a moment after curl has its answer;
      // a drip refused meanwhile is sent again.
      const int heads = static_cast<int>(64 + round * 2);
      ASSERT_TRUE(drip_from(sources[gone.front()]));
      ASSERT_TRUE(eventually([&] {
        if (answering.heads() >= heads) return true;
        if (!read_some(drips.back().get(), std::chrono::milliseconds(0)).empty()) {
          drips.pop_back();
          sources.pop_back();
          answers.pop_back();
          EXPECT_TRUE(drip_from(sources[gone.front()]));
        }
        return false;
      })) << answering.heads();
    }
    EXPECT_EQ(cut().size(), 3u);
    drips.clear();
    auto code = relay_->stop();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    relay_.reset();
  }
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
