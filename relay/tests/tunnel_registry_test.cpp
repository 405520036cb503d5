// Slugs: who gets which public name, and the bound on tunnels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relay/limits.hpp"
#include "relay/slug.hpp"
#include "relay/slug_leases.hpp"
#include "relay/tunnel.hpp"
#include "relay/tunnel_registry.hpp"
#include "core/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::MatchesRegex;

class Registry : public ::testing::Test {
 protected:
  // The slug `registry` grants a new tunnel; empty when it refuses it.
  std::string enter(TunnelRegistry& registry, const std::optional<std::string>& desired,
                    const std::optional<TunnelRegistry::Identity>& identity, std::shared_ptr<Tunnel>* kept,
                    std::string_view address = {}) {
    auto reservation = registry.reserve(address);
    EXPECT_TRUE(reservation.has_value());
    if (!reservation) return {};
    auto added = registry.add(std::move(*reservation), desired, identity, [&] { return new_tunnel(registry); });
    if (!added) return {};
    if (kept) *kept = *added;
    return (*added)->slug();
  }
  std::shared_ptr<Tunnel> new_tunnel(TunnelRegistry& registry) {
    auto socket = std::make_unique<TunnelSocket>(PlainStream(asio::make_strand(io_)));
    return std::make_shared<Tunnel>(std::move(socket), limits_, registry, "https://relay.example.org");
  }
  std::string add(const std::optional<std::string>& desired, std::shared_ptr<Tunnel>* kept = nullptr) {
    return enter(registry_, desired, std::nullopt, kept);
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
    std::shared_ptr<Tunnel> tunnel;
    const std::string slug = add(desired, &tunnel);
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
  ASSERT_TRUE(registry_.add(std::move(*d), "one", std::nullopt, [&] { return new_tunnel(registry_); }));
  EXPECT_FALSE(registry_.reserve().has_value());
  EXPECT_EQ(registry_.size(), 1u);
}

// The registry over a lease file whose clock the test moves.
class LeasedRegistry : public Registry {
 protected:
  static constexpr std::int64_t kDay = 86'400;

  void SetUp() override { open({std::chrono::days(30), 2, 100, std::chrono::days(1)}); }
  void open(SlugLeases::Bounds bounds) {
    leased_.reset();
    leases_.reset();
    auto opened = SlugLeases::open(file_, bounds, [this] { return now_; });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    leases_.emplace(std::move(*opened));
    leased_ = std::make_unique<TunnelRegistry>(10, 10, &*leases_);
  }
  // The slug granted to a host proving `key` from `address`, its tunnel
  // closed again; empty when the host was refused.
  std::string visit(const std::string& desired, const std::string& key, std::string_view address = "192.0.2.1",
                    const std::optional<std::string>& former = std::nullopt) {
    std::optional<std::string> former_hash;
    if (former) former_hash = key_hash(*former);
    std::shared_ptr<Tunnel> tunnel;
    const std::string slug =
        enter(*leased_, desired, TunnelRegistry::Identity{key_hash(key), former_hash}, &tunnel, address);
    if (tunnel) leased_->remove(slug, tunnel.get());
    return slug;
  }
  // The expiry the lease file holds for `slug`, once every write has landed.
  std::optional<std::int64_t> stored_expiry(const std::string& slug) {
    EXPECT_TRUE(leases_->flush());
    auto db = core::sqlite::Database::open(file_);
    auto query = db ? db->prepare("SELECT expires FROM slug_leases WHERE slug = ?1") : std::unexpected(db.error());
    if (!query || !query->bind(1, std::string_view(slug))) return std::nullopt;
    auto row = query->step();
    if (!row || !*row) return std::nullopt;
    return query->column_int64(0);
  }

  test_support::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "leases.db";
  std::int64_t now_ = 1'000'000;
  std::optional<SlugLeases> leases_;
  std::unique_ptr<TunnelRegistry> leased_;
};

TEST_F(LeasedRegistry, ALeaseHoldsItsSlugUntilItRunsOutAndAFullTableRefusesNewKeys) {
  EXPECT_EQ(visit("desk", "owner"), "desk");
  now_ += 29 * kDay;
  const std::string drawn = visit("desk", "stranger");
  EXPECT_THAT(drawn, MatchesRegex("host-[a-z0-9]{10}"));
  // Past the lease the slug is anyone's.
  now_ += 2 * kDay;
  EXPECT_EQ(visit("desk", "newcomer"), "desk");
  EXPECT_EQ(leases_->holder("desk"), key_hash("newcomer"));

  // Two leases at most (the stranger's and the newcomer's): a third key is
  // refused, never served with its slug unbound, while keys that hold a
  // lease come back and a host without a key is served as ever.
  EXPECT_EQ(visit("third", "third"), "");
  EXPECT_EQ(leases_->holder("third"), std::nullopt);
  EXPECT_EQ(visit("desk", "newcomer"), "desk");
  std::shared_ptr<Tunnel> keyless;
  EXPECT_EQ(enter(*leased_, "third", std::nullopt, &keyless), "third");
  leased_->remove("third", keyless.get());
  EXPECT_EQ(leases_->size(), 2u);

  // The stranger's lease runs out first: the third key takes its place.
  now_ += 28 * kDay;
  EXPECT_EQ(visit("third", "third"), "third");
  EXPECT_EQ(leases_->holder(drawn), std::nullopt);
  EXPECT_EQ(leases_->size(), 2u);
}

TEST_F(LeasedRegistry, OnePartyMakesABoundedNumberOfNewLeasesPerWindow) {
  open({std::chrono::days(30), 100, 2, std::chrono::days(1)});
  struct Case {
    std::string_view address;
    std::string_view party;  // another address of the same party
  };
  const Case cases[] = {{"192.0.2.1", "192.0.2.1"},
                        {"::ffff:198.51.100.7", "198.51.100.7"},
                        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [address, party] = cases[i];
    SCOPED_TRACE(address);
    const std::string prefix = std::to_string(i);
    EXPECT_EQ(visit("a-" + prefix, std::string(address) + "a", address), "a-" + prefix);
    EXPECT_EQ(visit("b-" + prefix, std::string(address) + "b", party), "b-" + prefix);
    EXPECT_EQ(visit("c-" + prefix, std::string(address) + "c", party), "") << "a third new lease";
    // Renewals are not new leases.
    EXPECT_EQ(visit("a-" + prefix, std::string(address) + "a", party), "a-" + prefix);
  }
  // The next /64 is another party.
  EXPECT_EQ(visit("next-64", "next-64", "2001:db8:1:3::1"), "next-64");
  // Once its window has passed, a party makes new leases again.
  now_ += kDay;
  EXPECT_EQ(visit("c-0", "192.0.2.1c", "192.0.2.1"), "c-0");
}

TEST_F(LeasedRegistry, ARenewalIsWrittenOnlyOnceHalfTheLeaseIsGoneAndAStopKeepsItsFullLength) {
  const std::int64_t start = now_;
  EXPECT_EQ(visit("desk", "owner"), "desk");
  EXPECT_EQ(stored_expiry("desk"), start + 30 * kDay);
  // A host that comes and goes renews its lease in memory only while the
  // file's lease has more than half to run.
  for (int day = 1; day <= 14; ++day) {
    now_ = start + day * kDay;
    EXPECT_EQ(visit("desk", "owner"), "desk");
  }
  EXPECT_EQ(stored_expiry("desk"), start + 30 * kDay);
  EXPECT_EQ(leases_->holder("desk"), key_hash("owner"));
  now_ = start + 16 * kDay;
  EXPECT_EQ(visit("desk", "owner"), "desk");
  EXPECT_EQ(stored_expiry("desk"), start + 46 * kDay);

  // A relay that stops writes what it renewed in memory: the lease runs
  // its full length after a restart.
  now_ = start + 17 * kDay;
  EXPECT_EQ(visit("desk", "owner"), "desk");
  leased_.reset();
  leases_.reset();
  {
    auto db = core::sqlite::Database::open(file_);
    ASSERT_TRUE(db.has_value());
    auto query = db->prepare("SELECT expires FROM slug_leases WHERE slug = 'desk'");
    ASSERT_TRUE(query.has_value());
    ASSERT_EQ(query->step(), true);
    EXPECT_EQ(query->column_int64(0), start + 47 * kDay);
  }
  open({std::chrono::days(30), 2, 100, std::chrono::days(1)});
  now_ = start + 46 * kDay;
  EXPECT_THAT(visit("desk", "stranger"), MatchesRegex("host-[a-z0-9]{10}"));
  EXPECT_EQ(leases_->holder("desk"), key_hash("owner"));
}

// A host that used to send its bare key, and now proves a signing key and
// names the bare one beside it, keeps its slug; the bare key alone is then
// nobody's.
TEST_F(LeasedRegistry, ASlugPassesFromTheBareKeyToTheSigningKeyThatNamesIt) {
  EXPECT_EQ(visit("desk", "bare"), "desk");
  EXPECT_EQ(visit("renamed", "signing", "192.0.2.1", "bare"), "desk");
  EXPECT_EQ(leases_->holder("desk"), key_hash("signing"));
  EXPECT_EQ(leases_->slug_of(key_hash("bare")), std::nullopt);
  EXPECT_THAT(visit("desk", "bare"), MatchesRegex("host-[a-z0-9]{10}"));
  EXPECT_EQ(visit("renamed", "signing", "192.0.2.1", "bare"), "desk");
  // Passing on is no new lease: the table of two holds the drawn slug and
  // the desk.
  EXPECT_EQ(leases_->size(), 2u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
