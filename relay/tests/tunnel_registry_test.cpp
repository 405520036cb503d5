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
#include "relay/tunnel.hpp"
#include "relay/tunnel_registry.hpp"

namespace quillet::relay {
namespace {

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
      std::nullopt, "", "Study-Desk", "caf\xc3\xa9", "a_b", "a.b", std::string(64, 'a')};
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

}  // namespace
}  // namespace quillet::relay
