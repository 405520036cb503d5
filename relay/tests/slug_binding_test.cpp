// Slugs bound to their hosts: a host that proves its key keeps its slug
// across dropped tunnels and restarts of the relay, and nobody else, with
// another key or none, is ever handed it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kOwnerKey(64, 'a');
const std::string kStrangerKey(64, 'b');
constexpr std::string_view kSlug = "study-desk-1a2b3c4d5e6f";

class SlugBinding : public RelayTest {
 protected:
  // A tunnel registered as `desired` under `key`; the slug it was granted.
  std::string register_as(std::unique_ptr<TunnelClient>& client, const std::optional<std::string>& desired,
                          const std::optional<std::string>& key) {
    client = tunnel();
    if (!client) return {};
    auto registered = register_host(*client, desired, "Study Desk", key);
    EXPECT_TRUE(registered.has_value());
    return registered ? registered->slug : std::string();
  }
  // Drops `client` without a goodbye and waits until the relay has seen it go.
  void drop(std::unique_ptr<TunnelClient>& client, std::size_t closed_before) {
    client->drop();
    client.reset();
    ASSERT_TRUE(eventually([&] { return closed_tunnels() > closed_before; })) << relay_->log();
  }
  std::size_t closed_tunnels() const { return times_logged("tunnel closed"); }
  // Whoever else asks for the owner's slug gets another one.
  void strangers_get_other_slugs() {
    std::unique_ptr<TunnelClient> keyed;
    std::unique_ptr<TunnelClient> keyless;
    EXPECT_THAT(register_as(keyed, std::string(kSlug), kStrangerKey), MatchesRegex("host-[a-z0-9]{10}"));
    EXPECT_EQ(register_as(keyless, std::string(kSlug), std::nullopt), std::string(kSlug) + "-2");
    // The owner's devices reach no stranger at its public URL meanwhile.
    auto answer = curl({relay_->url("/h/" + std::string(kSlug) + "/api/v1/info")});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
  }
};

TEST_F(SlugBinding, AStrangerNeverGetsTheSlugOfAHostWhoseTunnelDropped) {
  start_relay();
  std::unique_ptr<TunnelClient> owner;
  ASSERT_EQ(register_as(owner, std::string(kSlug), kOwnerKey), kSlug);
  drop(owner, closed_tunnels());
  strangers_get_other_slugs();

  // The owner comes back at its slug, even asking for another (it was
  // renamed): its devices know the slug it has.
  EXPECT_EQ(register_as(owner, "renamed-desk-1a2b3c4d5e6f", kOwnerKey), kSlug);

  // A key whose wish was taken keeps the slug it was drawn instead.
  std::unique_ptr<TunnelClient> other;
  const std::string drawn = register_as(other, std::string(kSlug), std::string(64, 'c'));
  ASSERT_THAT(drawn, MatchesRegex("host-[a-z0-9]{10}"));
  drop(other, closed_tunnels());
  EXPECT_EQ(register_as(other, std::string(kSlug), std::string(64, 'c')), drawn);
}

TEST_F(SlugBinding, TheOwnerTakesItsSlugBackFromATunnelTheRelayStillHolds) {
  start_relay();
  std::unique_ptr<TunnelClient> stale;
  ASSERT_EQ(register_as(stale, std::string(kSlug), kOwnerKey), kSlug);
  // The host's connection broke without the relay seeing it; the host
  // registers anew at once.
  std::unique_ptr<TunnelClient> fresh;
  EXPECT_EQ(register_as(fresh, std::string(kSlug), kOwnerKey), kSlug);
  EXPECT_TRUE(stale->ends_within(std::chrono::seconds(5)));
  EXPECT_THAT(relay_->log(), HasSubstr("its old tunnel closed"));
}

TEST_F(SlugBinding, LeasesSurviveARestartOfTheRelayAndKeepOnlyAHash) {
  start_relay({"--public-base", "https://relay.example.org"});
  std::unique_ptr<TunnelClient> owner;
  ASSERT_EQ(register_as(owner, std::string(kSlug), kOwnerKey), kSlug);
  owner.reset();
  auto stopped = relay_->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 0);

  start_relay({"--public-base", "https://relay.example.org"});
  strangers_get_other_slugs();
  auto registered = [&] {
    owner = tunnel();
    return register_host(*owner, std::string(kSlug), "Study Desk", kOwnerKey);
  }();
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->public_url, "https://relay.example.org/h/" + std::string(kSlug));

  const auto kept = read_file(dir_.path() / "leases.db");
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(*kept, Not(HasSubstr(kOwnerKey)));
  EXPECT_THAT(*kept, HasSubstr(std::string(kSlug)));
}

TEST_F(SlugBinding, AKeyTooShortToProveAnythingIsRefused) {
  start_relay();
  for (const std::string& key : {std::string(), std::string(31, 'a'), std::string(40, ' '), std::string(257, 'a')}) {
    auto host = tunnel();
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->send(frame_bytes(FrameKind::Register, 0, register_payload("Desk", std::string(kSlug), key))));
    EXPECT_TRUE(host->ends_within(std::chrono::seconds(5))) << key.size();
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
