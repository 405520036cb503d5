// Leases against one party and against the disk: whoever fills the lease
// table never makes the relay hand a keyed host's slug out unbound, and
// neither a registration nor a public request ever waits for the lease file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/sqlite.hpp"
#include "relay/tests/raw_client.hpp"
#include "relay/tests/relay_fixture.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relayed_host_process.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

constexpr int kTryAgainLater = 1013;
// What a refused host's user reads.
constexpr std::string_view kPartyFull =
    "too many new hosts have registered from your network; try again later or use another relay";
constexpr std::string_view kTableFull =
    "this relay cannot keep another host's public address now; try again later or use another relay";
constexpr std::string_view kFileFailing = "this relay cannot save public addresses now; try again later or use another relay";

// A key of 64 hexadecimal digits, one per `n`.
std::string key_number(int n) { return fmt::format("{:064x}", n); }

class LeaseBounds : public RelayTest {
 protected:
  // A host at 127.0.0.1's neighbour `source` that registers as `desired`
  // under `key`.
  struct Visit {
    std::unique_ptr<TunnelClient> client;
    std::optional<Registration> registered;
    std::string slug() const { return registered ? registered->slug : std::string(); }
  };
  Visit visit(const std::string& source, const std::string& desired, const std::optional<std::string>& key) {
    Visit visit;
    auto client = TunnelClient::connect(relay_->port(), "/__tunnel", std::nullopt, source);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    if (!client) return visit;
    visit.client = std::move(*client);
    visit.registered = register_host(*visit.client, desired, "Desk", key);
    return visit;
  }
  // The host goes away without a goodbye; returns once the relay has seen it.
  void drop(Visit& visit) {
    const std::size_t before = closed_tunnels();
    visit.client->drop();
    visit.client.reset();
    ASSERT_TRUE(eventually([&] { return closed_tunnels() > before; })) << relay_->log();
  }
  std::size_t closed_tunnels() const { return times_logged("tunnel closed"); }
  // The host was refused for want of a lease and told `why`.
  static void refused(Visit& visit, std::string_view why) {
    EXPECT_FALSE(visit.registered.has_value()) << visit.slug();
    ASSERT_TRUE(visit.client);
    const auto close = visit.client->close_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->code, kTryAgainLater);
    EXPECT_EQ(close->reason, why);
  }

  std::filesystem::path lease_file() const { return dir_.path() / "leases.db"; }
  // Whether the lease file holds a lease on `slug` (read as any program
  // would, with SQLite).
  bool in_file(const std::string& slug) const {
    auto db = core::sqlite::Database::open(lease_file());
    if (!db) return false;
    auto query = db->prepare("SELECT 1 FROM slug_leases WHERE slug = ?1");
    if (!query || !query->bind(1, std::string_view(slug))) return false;
    auto row = query->step();
    return row && *row;
  }
  // The file change counter of the database header (offset 24, 4 bytes,
  // big-endian), which every committed write transaction raises.
  std::uint32_t file_changes() const {
    std::ifstream file(lease_file(), std::ios::binary);
    std::array<unsigned char, 28> header{};
    file.read(reinterpret_cast<char*>(header.data()), header.size());
    return static_cast<std::uint32_t>(header[24]) << 24 | header[25] << 16 | header[26] << 8 | header[27];
  }
};

// One address makes leases with fresh keys as fast as it can. It is held
// to its share long before the table fills, and a new host from elsewhere
// gets its slug bound: a stranger asking for it once its tunnel dropped
// gets another.
TEST_F(LeaseBounds, OneAddressFillingTheLeaseTableNeverFreesANewHostsSlug) {
  start_relay({"--max-leases", "30"});
  int made = 0;
  for (int n = 0; n < 40; ++n) {
    Visit flood = visit("127.0.0.2", fmt::format("flood-{}", n), key_number(n));
    if (!flood.registered) {
      refused(flood, kPartyFull);
      break;
    }
    ++made;
    flood.client->drop();
  }
  EXPECT_EQ(made, 20);

  const std::string slug = "victim-desk-1a2b3c4d";
  Visit owner = visit("127.0.0.3", slug, key_number(1000));
  ASSERT_EQ(owner.slug(), slug);
  drop(owner);
  Visit stranger = visit("127.0.0.4", slug, std::nullopt);
  EXPECT_EQ(stranger.slug(), slug + "-2");
  Visit keyed_stranger = visit("127.0.0.4", slug, key_number(1001));
  EXPECT_THAT(keyed_stranger.slug(), MatchesRegex("host-[a-z0-9]{10}"));
  EXPECT_EQ(visit("127.0.0.3", "renamed-desk", key_number(1000)).slug(), slug);
}

// Many parties fill the table together: a new key is refused with a
// reason its user can act on, never served unbound, while hosts that hold
// a lease and hosts without a key are served as ever.
TEST_F(LeaseBounds, AFullTableRefusesANewKeyWithAReasonAndServesTheRest) {
  start_relay({"--max-leases", "3"});
  for (int n = 0; n < 3; ++n) {
    Visit host = visit(fmt::format("127.0.0.{}", 10 + n), fmt::format("desk-{}", n), key_number(n));
    ASSERT_EQ(host.slug(), fmt::format("desk-{}", n));
  }
  Visit newcomer = visit("127.0.0.20", "newcomer-desk", key_number(99));
  refused(newcomer, kTableFull);
  // desk-0's tunnel is still open: the same key takes it over.
  EXPECT_EQ(visit("127.0.0.10", "desk-0", key_number(0)).slug(), "desk-0");
  EXPECT_EQ(visit("127.0.0.20", "keyless-desk", std::nullopt).slug(), "keyless-desk");
}

// The desktop's own host, refused for want of a lease, shows its user the
// relay's reason as its remote note.
TEST_F(LeaseBounds, ARefusedHostShowsItsUserWhy) {
  start_relay({"--max-leases", "1"});
  Visit filler = visit("127.0.0.2", "filler-desk", key_number(1));
  ASSERT_EQ(filler.slug(), "filler-desk");
  write_file(dir_.path() / "remote" / "notes.txt", "notes");
  const RelayedHostOptions options{relay_->relay_address(), {{"Remote", dir_.path() / "remote"}}, {}, std::nullopt};
  auto host = RelayedHostProcess::start(QUILLET_COMMAND_FIXTURE, options, dir_.path());
  ASSERT_FALSE(host.has_value());
  EXPECT_THAT(host.error(), HasSubstr(R"("remoteNote":"relay closed before registering: )" + std::string(kTableFull) +
                                      "\""));
}

// Another program holds the lease file (a backup, an operator's sqlite3):
// hosts still register and public requests are still served, from memory,
// while the file waits. New keys are refused only once a write has failed,
// and the leases reach the file once it is free.
TEST_F(LeaseBounds, RegistrationsAndPublicRequestsGoOnWhileTheLeaseFileIsHeld) {
  start_relay();
  Visit served = visit("127.0.0.1", "served-desk", std::nullopt);
  ASSERT_EQ(served.slug(), "served-desk");
  ProbeHost probe(*served.client);

  std::optional<core::sqlite::Database> holder;
  auto opened = core::sqlite::Database::open(lease_file());
  ASSERT_TRUE(opened.has_value());
  holder.emplace(std::move(*opened));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));

  Visit owner = visit("127.0.0.2", "owner-desk", key_number(1));
  EXPECT_EQ(owner.slug(), "owner-desk") << "a registration waited for the lease file";
  const auto answer = curl({"--max-time", "30", relay_->url("/h/served-desk/probe")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << "a public request waited for the lease file";

  ASSERT_TRUE(eventually([&] { return relay_->log().find("the lease file cannot be written") != std::string::npos; },
                         30s))
      << relay_->log();
  Visit newcomer = visit("127.0.0.3", "newcomer-desk", key_number(2));
  refused(newcomer, kFileFailing);
  // A lease held already is renewed in memory.
  EXPECT_EQ(visit("127.0.0.2", "owner-desk", key_number(1)).slug(), "owner-desk");

  ASSERT_TRUE(holder->exec("ROLLBACK"));
  holder.reset();
  EXPECT_TRUE(eventually([&] { return in_file("owner-desk"); }, 30s)) << relay_->log();
  EXPECT_EQ(visit("127.0.0.3", "newcomer-desk", key_number(2)).slug(), "newcomer-desk");
}

// A host that comes and goes costs the disk nothing: its lease is written
// when it is made, not at every registration or close.
TEST_F(LeaseBounds, AHostThatRegistersAgainWritesNothing) {
  start_relay();
  Visit owner = visit("127.0.0.2", "owner-desk", key_number(1));
  ASSERT_EQ(owner.slug(), "owner-desk");
  ASSERT_TRUE(eventually([&] { return in_file("owner-desk"); }));
  drop(owner);
  const std::uint32_t before = file_changes();
  for (int again = 0; again < 5; ++again) {
    owner = visit("127.0.0.2", "owner-desk", key_number(1));
    ASSERT_EQ(owner.slug(), "owner-desk");
    drop(owner);
  }
  // One more lease, and once it is in the file, the file has changed once.
  Visit other = visit("127.0.0.3", "other-desk", key_number(2));
  ASSERT_EQ(other.slug(), "other-desk");
  ASSERT_TRUE(eventually([&] { return in_file("other-desk"); }));
  EXPECT_EQ(file_changes(), before + 1);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
