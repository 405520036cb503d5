// Slugs: who gets which public name, and the bound on tunnels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <vector>

#include "relay/limits.hpp"
#include "relay/slug.hpp"
#include "relay/slug_leases.hpp"
#include "relay/tunnel.hpp"
#include "relay/tunnel_registry.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::MatchesRegex;

class Registry : public ::testing::Test {
 protected:
  std::shared_ptr<Tunnel> new_tunnel() {
    auto socket = std::make_unique<TunnelSocket>(PlainStream(asio::make_strand(io_)));
    return std::make_shared<Tunnel>(std::move(socket), limits_, registry_, "https://relay.example.org");
  }
  std::string add(const std::optional<std::string>& desired, std::shared_ptr<Tunnel>* kept = nullptr) {
    auto reservation = registry_.reserve();
    EXPECT_TRUE(reservation.has_value());
    auto tunnel = new_tunnel();
    std::string slug = registry_.add(std::move(*reservation), desired, tunnel);
    if (kept) *kept = tunnel;
    return slug;
  }

  asio::io_context io_;
  Limits limits_;
  TunnelRegistry registry_{3};
};

TEST_F(Registry, HeldSlugsGetTheFirstFreeSuffixAndFreedOnesComeBack) {
  std::shared_ptr<Tunnel> first;
  std::shared_ptr<Tunnel> second;
  EXPECT_EQ(add("study-desk-1a2b", &first), "study-desk-1a2b");
  EXPECT_EQ(add("study-desk-1a2b", &second), "study-desk-1a2b-2");
  EXPECT_EQ(first->public_url(), "https://relay.example.org/h/study-desk-1a2b");
  EXPECT_EQ(registry_.find("study-desk-1a2b"), first);

  registry_.remove("study-desk-1a2b", first.get());
  EXPECT_EQ(registry_.find("study-desk-1a2b"), nullptr);
  EXPECT_EQ(add("study-desk-1a2b"), "study-desk-1a2b");
  // A tunnel that no longer holds a slug cannot free it.
  registry_.remove("study-desk-1a2b-2", first.get());
  EXPECT_EQ(registry_.find("study-desk-1a2b-2"), second);
}

TEST_F(Registry, AnythingButAValidSlugIsReplacedByADrawnOne) {
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "", "Study-Desk", "caf\xc3\xa9", "a_b", "a.b", std::string(64, 'A')};
  for (const auto& desired : refused) {
    auto reservation = registry_.reserve();
    ASSERT_TRUE(reservation.has_value());
    auto tunnel = new_tunnel();
    const std::string slug = registry_.add(std::move(*reservation), desired, tunnel);
    EXPECT_THAT(slug, MatchesRegex("host-[a-z0-9]{10}")) << desired.value_or("(none)");
    registry_.remove(slug, tunnel.get());
  }
  EXPECT_EQ(add(std::string(63, 'a')), std::string(63, 'a'));
}

TEST_F(Registry, ALongHostNameGetsTheSameShortenedSlugEveryTime) {
  const std::string long_name = "the-very-long-name-of-the-computer-in-the-back-office-upstairs-1a2b3c4d5e6f";
  std::shared_ptr<Tunnel> kept;
  const std::string slug = add(long_name, &kept);
  EXPECT_TRUE(is_valid_slug(slug));
  EXPECT_THAT(slug, MatchesRegex("the-very-long-name-of-the-computer-in-the-back-office-[0-9a-f]{8}"));
  registry_.remove(slug, kept.get());
  EXPECT_EQ(add(long_name), slug);
  EXPECT_NE(fitted_slug(long_name + "x"), slug);
}

TEST_F(Registry, ASuffixKeepsTheSlugWithinSixtyThreeCharacters) {
  const std::string long_slug = std::string(61, 'a') + "-b";
  std::shared_ptr<Tunnel> kept;
  add(long_slug, &kept);
  const std::string suffixed = add(long_slug);
  EXPECT_EQ(suffixed, std::string(61, 'a') + "-2");
  EXPECT_TRUE(is_valid_slug(suffixed));
  EXPECT_EQ(slug_with_suffix(std::string(63, 'x'), 12), std::string(60, 'x') + "-12");
}

TEST_F(Registry, ReservationsCountAgainstTheBoundUntilDropped) {
  auto a = registry_.reserve();
  auto b = registry_.reserve();
  auto c = registry_.reserve();
  EXPECT_TRUE(a && b && c);
  EXPECT_FALSE(registry_.reserve().has_value());
  c.reset();
  auto d = registry_.reserve();
  ASSERT_TRUE(d.has_value());
  registry_.add(std::move(*d), "one", new_tunnel());
  EXPECT_FALSE(registry_.reserve().has_value());
  EXPECT_EQ(registry_.size(), 1u);
}

// The registry over a lease file whose clock the test moves.
class LeasedRegistry : public Registry {
 protected:
  std::optional<SlugLeases> open_leases() {
    auto opened = SlugLeases::open(dir_.path() / "leases.db", std::chrono::days(30), 2, [this] { return now_; });
    if (!opened) ADD_FAILURE() << opened.error();
    return opened ? std::optional<SlugLeases>(std::move(*opened)) : std::nullopt;
  }
  std::string add_keyed(const std::string& desired, const std::string& key, std::shared_ptr<Tunnel>* kept) {
    auto reservation = leased_.reserve();
    EXPECT_TRUE(reservation.has_value());
    auto tunnel = new_tunnel();
    std::string slug = leased_.add(std::move(*reservation), desired, tunnel, key_hash(key));
    if (kept) *kept = tunnel;
    return slug;
  }

  test_support::TempDir dir_;
  std::int64_t now_ = 1'000'000;
  std::optional<SlugLeases> leases_ = open_leases();
  TunnelRegistry leased_{10, 10, leases_ ? &*leases_ : nullptr};
};

TEST_F(LeasedRegistry, ALeaseHoldsItsSlugUntilItRunsOutAndTheFileStaysBounded) {
  std::shared_ptr<Tunnel> owner;
  EXPECT_EQ(add_keyed("desk", "owner", &owner), "desk");
  leased_.remove("desk", owner.get());
  now_ += 29 * 86'400;
  std::shared_ptr<Tunnel> stranger;
  EXPECT_NE(add_keyed("desk", "stranger", &stranger), "desk");
  leased_.remove(stranger->slug(), stranger.get());
  // Past the lease the slug is anyone's.
  now_ += 2 * 86'400;
  std::shared_ptr<Tunnel> newcomer;
  EXPECT_EQ(add_keyed("desk", "newcomer", &newcomer), "desk");
  leased_.remove("desk", newcomer.get());
  EXPECT_EQ(leases_->holder("desk"), key_hash("newcomer"));

  // Two leases at most (the stranger's and the newcomer's): a third key is
  // served, but nothing binds its slug.
  std::shared_ptr<Tunnel> third;
  EXPECT_EQ(add_keyed("third", "third", &third), "third");
  leased_.remove("third", third.get());
  EXPECT_EQ(leases_->holder("third"), std::nullopt);
  EXPECT_EQ(leases_->size(), 2u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
