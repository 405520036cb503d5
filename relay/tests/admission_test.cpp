// Tunnel admission, with the test standing in for hosts: the tunnel path
// and its prefix, REGISTER first and valid, slugs held and freed, the bound
// on tunnels and the time a newcomer has to register.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;

class Admission : public RelayTest {};

TEST_F(Admission, OnlyTheTunnelPathUpgradesAndAPrefixHidesIt) {
  start_relay({"--tunnel-prefix", "/only-our-hosts"});
  for (const char* target : {"/__tunnel", "/h/__tunnel", "/only-our-hosts", "/only-our-hosts/__tunnel/x",
                             "/ONLY-OUR-HOSTS/__tunnel"}) {
    auto refused = TunnelClient::connect(relay_->port(), target);
    ASSERT_FALSE(refused.has_value()) << target;
    EXPECT_EQ(refused.error().status, 404) << target;
  }
  auto host = tunnel("/only-our-hosts/__tunnel");
  ASSERT_TRUE(host);
  auto registered = register_host(*host, "desk-1");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->public_url, relay_->public_base() + "/h/desk-1");
  EXPECT_THAT(relay_->log(), Not(HasSubstr("only-our-hosts")));

  // A plain GET of the tunnel path is told to upgrade.
  auto plain = curl({relay_->url("/only-our-hosts/__tunnel")});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 426);
  EXPECT_EQ(plain->header("upgrade"), "websocket");
}

TEST_F(Admission, AnythingButAValidRegisterFirstClosesTheTunnel) {
  start_relay();
  const std::vector<std::pair<std::string, bool>> first_messages = {
      {frame_bytes(FrameKind::ResponseHead, 1, response_head_payload(200)), true},
      {frame_bytes(FrameKind::Register, 0, R"({"host_name":"x","desired_slug":"a","version":2})"), true},
      {frame_bytes(FrameKind::Register, 0, R"({"desired_slug":"a","version":1})"), true},
      {frame_bytes(FrameKind::Register, 0, R"({"host_name":"x","desired_slug":"a","version":1} trailing)"), true},
      {frame_bytes(FrameKind::Register, 0, "not json"), true},
      {std::string("\x01\x00\x00", 3), true},
      {register_payload("x", "a"), false},  // as text
  };
  for (const auto& [message, binary] : first_messages) {
    auto host = tunnel();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->send(message, binary));
    EXPECT_TRUE(host->ends_within(std::chrono::seconds(5))) << message;
  }
  // None of them took a slug.
  auto host = tunnel();
  ASSERT_TRUE(host);
  auto registered = register_host(*host, "a");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->slug, "a");
}

TEST_F(Admission, AHeldSlugGetsASuffixAndAClosedTunnelFreesIt) {
  start_relay();
  auto first = tunnel();
  auto second = tunnel();
  auto third = tunnel();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(register_host(*first, "study-desk-1a2b")->slug, "study-desk-1a2b");
  EXPECT_EQ(register_host(*second, "study-desk-1a2b")->slug, "study-desk-1a2b-2");
  const auto drawn = register_host(*third, "Not A Slug!");
  ASSERT_TRUE(drawn.has_value());
  EXPECT_THAT(drawn->slug, ::testing::MatchesRegex("host-[a-z0-9]{10}"));

  first->drop();
  // The slug is free once the relay has seen the tunnel go.
  std::optional<Registration> again;
  for (int attempt = 0; attempt < 50 && (!again || again->slug != "study-desk-1a2b"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto next = tunnel();
    ASSERT_TRUE(next);
    again = register_host(*next, "study-desk-1a2b");
    if (again && again->slug == "study-desk-1a2b") first = std::move(next);
  }
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->slug, "study-desk-1a2b");
}

TEST_F(Admission, TheTunnelBoundRefusesUpgradesAndANewcomerMustRegisterInTime) {
  start_relay({"--max-tunnels", "1", "--register-timeout", "1s"});
  {
    auto silent = tunnel();
    ASSERT_TRUE(silent);
    // It holds the only place while it may still register...
    auto refused = TunnelClient::connect(relay_->port(), "/__tunnel");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 503);
    // ...and is closed once its time is up.
    EXPECT_TRUE(silent->ends_within(std::chrono::seconds(5)));
  }
  auto host = tunnel();
  ASSERT_TRUE(host);
  ASSERT_TRUE(register_host(*host, "only").has_value());
  EXPECT_THAT(relay_->log(), HasSubstr("no REGISTER in time"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
