// The host manager with a real server state, real SQLite files in a
// temporary configuration folder, real folders and a free port on 127.0.0.1,
// with curl as the client.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/qr_commands.hpp"
#include "desktop/share_commands.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::AdvertiserGate;
using test_support::DesktopHost;
using test_support::eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Keeps the order of the views, so a matcher such as ElementsAre checks which shares are listed
// and in which order.
std::vector<std::string> names_of(const std::vector<ShareView>& shares) {
  std::vector<std::string> names;
  for (const ShareView& share : shares) names.push_back(share.name);
  return names;
}

// Fixture with a host and a log sink of its own for each test. Tests save settings first and start
// afterwards, because start_host takes no settings and reads the saved ones. What a run did is
// then read from three sides: the returned status, the HTTP API and the captured log.
class HostManagerTest : public ::testing::Test {
 protected:
  HostManager& manager() { return host_.manager(); }

  // Saves settings with the given shares and starts the host.
  HostStatus start_with(std::vector<core::ShareConfig> shares) {
    // Must come before the start: the shares reach the manager only through the saved settings.
    host_.save(host_.settings(std::move(shares)));
    auto started = manager().start_host();
    EXPECT_TRUE(started.has_value()) << started.error();
    // A function that returns a value cannot use ASSERT. After a failed start the caller gets a
    // default status, so its own checks fail in an orderly way instead of reading a missing value.
    return started.value_or(HostStatus{});
  }

  // Copies the matching events, oldest first. The text is matched by its beginning only, so a
  // message that carries details after the fixed words is found too.
  std::vector<core::log::Event> logged(core::log::Level level, std::string_view message_start) const {
    std::vector<core::log::Event> found;
    for (const auto& event : log_->events()) {
      if (event.level == level && event.message.starts_with(message_start)) found.push_back(event);
    }
    return found;
  }

  // For tests that wrote the settings themselves, or that start a second time and must find what
  // the first start left on disk.
  HostStatus start_with_saved() {
    auto started = manager().start_host();
    EXPECT_TRUE(started.has_value()) << started.error();
    return started.value_or(HostStatus{});
  }

  // Doubles as the check of a pairing: a token that holds for the share gets 200, an unknown one
  // 401.
  test_support::CurlAnswer list_files(const std::string& share_id, const std::string& token) {
    return host_.get("/api/v1/shares/" + share_id + "/files", {"-H", "Authorization: Bearer " + token});
  }

  // The order of these three members matters. They are built from top to bottom and destroyed in
  // reverse, so the sink is registered before the host exists and stays registered until the host
  // is gone; events from its construction and shutdown still have somewhere to go.
  std::shared_ptr<core::log::MemorySink> log_ = std::make_shared<core::log::MemorySink>();
  core::log::SinkRegistration logging_ = core::log::add_sink(log_);
  DesktopHost host_;
};

TEST_F(HostManagerTest, StartServesTheApiAndStopClosesTheListener) {
  const auto photos = host_.share("Photos");
  const HostStatus started = start_with({photos});
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.host_name, "Test Host");
  // MatchesRegex must match the whole text, so this asks for exactly six digits; a PIN with
  // leading zeros keeps them.
  EXPECT_THAT(started.pin, MatchesRegex("[0-9]{6}"));
  // The address depends on the machine that runs the test, so only its form is checked, together
  // with the port the settings chose.
  EXPECT_THAT(started.lan_url, MatchesRegex("http://[0-9.]+:" + std::to_string(host_.port())));
  EXPECT_EQ(started.remote_note, "");
  ASSERT_EQ(started.shares.size(), 1u);
  EXPECT_EQ(started.shares[0].id, photos.id);
  EXPECT_THAT(started.shares[0].devices, IsEmpty());
  // An ASSERT, because the status only says what the manager believes; the request after it needs
  // a port that really answers.
  ASSERT_TRUE(host_.serving());
  EXPECT_EQ(host_.get("/api/v1/health").status, 200);

  const auto starting = logged(core::log::Level::Info, kStartingHostLog);
  // Exactly one event: a start that logged twice would fail here, and the indexing below relies on
  // there being one.
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].target, kHostLogTarget);
  EXPECT_EQ(*starting[0].field("lan_addr"), "127.0.0.1:" + std::to_string(host_.port()));
  // Log fields are compared as text, the count and the flag included.
  EXPECT_EQ(*starting[0].field("shares"), "1");
  EXPECT_EQ(*starting[0].field("any_remote"), "false");

  const HostStatus stopped = manager().stop();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.host_name, "");
  EXPECT_EQ(stopped.pin, "");
  // A stopped host still lists its shares, since they come from the settings and not from the run.
  EXPECT_THAT(names_of(stopped.shares), ElementsAre("Photos"));
  EXPECT_TRUE(host_.refusing());
  // The stopped host's status names the saved host.
  EXPECT_EQ(manager().status().host_name, "Test Host");
  EXPECT_FALSE(manager().status().running);
}

TEST_F(HostManagerTest, StatusJsonHasTheKeysInOrder) {
  // The accented letter takes two bytes in UTF-8 but counts as one character in the slug: it and
  // the space each become a dash, which gives "caf--music".
  auto share = host_.share("Caf\xc3\xa9 Music", core::ShareMode::Remote);
  share.password = "";
  share.read_only = true;
  host_.save(host_.settings({share}));
  // The host is never started here, so no PIN, address or device varies between test runs; only
  // the share's id and path have to be filled into the expected text.
  const auto text = core::write_json_record(manager().status());
  ASSERT_TRUE(text.has_value());
  // The temporary folder differs on each run, and writing it as JSON adds the quotes and any
  // escapes the path needs.
  const std::string path = core::write_json(share.path.string());
  // Compared as text on purpose: parsing the record first would hide a change in the order of its
  // keys.
  EXPECT_EQ(*text,
            R"({"running":false,"hostName":"Test Host","pin":"","requirePairing":true,"lanUrl":"","publicUrl":"",)"
            R"("remoteNote":"","connectedDevices":0,"shares":[{"id":")" +
                share.id + "\",\"name\":\"Caf\xc3\xa9 Music\",\"path\":" + path +
                R"(,"scope":"remote","readOnly":true,"hasPassword":true,"slug":"caf--music","devices":[]}]})");
}

TEST_F(HostManagerTest, RestartKeepsPairedDevicesDrawsANewPinAndTakesTheNextGeneration) {
  const auto docs = host_.share("Docs");
  const HostStatus first = start_with({docs});
  ASSERT_TRUE(host_.serving());
  // Generations count from 0, so the restart below must show 1.
  EXPECT_EQ(host_.running_generation(), 0u);
  const std::string token = host_.pair(docs.id, first.pin, "Phone");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(manager().status().connected_devices, 1u);

  manager().restart_if_running(host_.saved());
  // restart_if_running hands back no result and the new run may come later. Waiting for the
  // generation tells the two runs apart; waiting for "running" would not, as the old run satisfies
  // that too.
  ASSERT_TRUE(eventually([&] { return host_.running_generation() == 1u; }));
  ASSERT_TRUE(host_.serving());
  const HostStatus restarted = manager().status();
  EXPECT_NE(restarted.pin, first.pin);  // one chance in a million to be equal
  EXPECT_EQ(restarted.connected_devices, 1u);
  ASSERT_EQ(restarted.shares.size(), 1u);
  EXPECT_THAT(restarted.shares[0].devices, ElementsAre("Phone"));
  // The token from the first run still opens the share although the PIN has changed: pairings
  // outlive the PIN they were made with. The refused request after it shows that the token is
  // really checked.
  EXPECT_EQ(list_files(docs.id, token).status, 200);
  EXPECT_EQ(list_files(docs.id, "0000").status, 401);
}

TEST_F(HostManagerTest, StartHostWhileRunningReplacesTheRunAndItsListener) {
  start_with({host_.share("Docs")});
  ASSERT_TRUE(host_.serving());
  const auto again = manager().start_host();
  ASSERT_TRUE(again.has_value()) << again.error();
  // Read without waiting, unlike after restart_if_running: when start_host returns, the new run is
  // already the current one.
  EXPECT_EQ(host_.running_generation(), 1u);
  // The replaced listener sees its channel close and ends cleanly; the new
  // one binds once the port is free.
  EXPECT_TRUE(eventually([&] { return !logged(core::log::Level::Info, kListenerCleanLog).empty(); }));
  EXPECT_TRUE(host_.serving());
}

// Goes through the reasons for which start_host refuses, on one host. No case may leave a run
// behind, or the next case would start from a different state.
TEST_F(HostManagerTest, StartRefusals) {
  struct Case {
    // Shown in the trace of a failure, and also used by the loop to pick out the case without
    // shares, so that text has to stay the same in both places.
    std::string name;
    // A function and not a ready configuration, because the folders have to be made, removed or
    // replaced inside the host's temporary directory when the case runs.
    std::function<core::Config(DesktopHost&)> settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no share", [](DesktopHost& host) { return host.settings(); }, std::string(kAddFolderFirst)},
      {"the only folder deleted",
       [](DesktopHost& host) {
         auto photos = host.share("Photos");
         // Works because the folder is new and empty; std::filesystem::remove throws for a
         // directory that still has entries.
         std::filesystem::remove(photos.path);
         return host.settings({photos});
       },
       "Can\u2019t start sharing \u2014 the shared folder no longer exist: Photos. Re-add or relocate it in "
       "Shares."},
      {"both folders deleted, one replaced by a file",
       [](DesktopHost& host) {
         auto photos = host.share("Photos");
         auto music = host.share("Music");
         std::filesystem::remove(photos.path);
         std::filesystem::remove(music.path);
         // Something exists at this path again, but it is no folder. A bare check for existence
         // would accept it, while the expected error names Music as missing along with Photos.
         test_support::write_file(music.path, "a file where the folder was");
         return host.settings({photos, music});
       },
       "Can\u2019t start sharing \u2014 the shared folders no longer exist: Photos, Music. Re-add or relocate "
       "them in Shares."},
      {"bind localhost",
       [](DesktopHost& host) {
         auto config = host.settings({host.share("Docs")});
         // A host name, not a numeric address: the bind setting is not resolved.
         config.bind = "localhost";
         return config;
       },
       std::string(kInvalidBindAddress)},
      {"bind with a port",
       [](DesktopHost& host) {
         auto config = host.settings({host.share("Docs")});
         // The bind setting takes an address alone; one with a port attached is refused as a
         // whole.
         config.bind = "127.0.0.1:80";
         return config;
       },
       std::string(kInvalidBindAddress)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the settings of the case before, which is all that separates one case from the
    // next.
    host_.save(c.settings(host_));
    // Taken before the attempt, so that it can be compared with the value after the refusal.
    const std::uint64_t generation = manager().next_generation();
    const auto refused = manager().start_host();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_FALSE(manager().status().running);
    // Only the missing share list is refused before a generation is taken.
    if (c.name == "no share") {
      EXPECT_EQ(manager().next_generation(), generation);
    }
  }
  // Checked once after all cases: every refusal came before a start got as far as creating the
  // state database.
  EXPECT_FALSE(std::filesystem::exists(host_.home().state_db()));
}

// Settings have to be checked before the current run is ended; otherwise a mistake in them would
// take a working host down.
TEST_F(HostManagerTest, ARefusedStartLeavesTheRunningHostRunning) {
  auto docs = host_.share("Docs");
  start_with({docs});
  ASSERT_TRUE(host_.serving());
  auto config = host_.settings({docs});
  config.bind = "localhost";
  // Saving alone does not touch the running host; the bad address is first met by the start below.
  host_.save(config);
  EXPECT_EQ(manager().start_host().error(), kInvalidBindAddress);
  EXPECT_TRUE(manager().status().running);
  // The status could be right while the port is closed, so a request confirms that the old
  // listener still answers.
  EXPECT_EQ(host_.get("/api/v1/health").status, 200);
}

TEST_F(HostManagerTest, MissingFoldersAmongOthersAreLeftOutWithoutAWord) {
  auto a = host_.share("A");
  auto b = host_.share("B");
  auto c = host_.share("C");
  // One folder of three is gone. The start is refused only when none is left, as in the refusal
  // cases above.
  std::filesystem::remove(c.path);
  const HostStatus status = start_with({a, b, c});
  EXPECT_TRUE(status.running);
  // The status follows the settings and names all three, while the API below offers only the two
  // folders that can be served.
  EXPECT_THAT(names_of(status.shares), ElementsAre("A", "B", "C"));
  ASSERT_TRUE(host_.serving());
  const auto listed = nlohmann::json::parse(host_.get("/api/v1/shares").body);
  ASSERT_EQ(listed.at("shares").size(), 2u);
  EXPECT_EQ(listed.at("shares")[0].at("name"), "A");
  EXPECT_EQ(listed.at("shares")[1].at("name"), "B");
}

// A shared folder moved away while the host serves it holds nothing any
// more: its paths are not found (not refused as an attack) and
// missing_shares lists it; but its devices stay paired, so the status keeps
// listing them, and once the folder is back their tokens work as before.
// The host logs the folder's going and its return once each, however often
// the status is asked.
TEST_F(HostManagerTest, AShareWhoseFolderWasMovedAwayKeepsItsDevicesUntilItIsBack) {
  auto docs = host_.share("Docs");
  auto music = host_.share("Music");
  test_support::write_file(docs.path / "note.txt", "hello");
  const HostStatus started = start_with({docs, music});
  ASSERT_TRUE(host_.serving());
  const std::string token = host_.pair(docs.id, started.pin, "Phone");
  // Shows that the token works before the move, so that the 404 answers below come from the
  // missing folder and not from a bad pairing.
  ASSERT_EQ(list_files(docs.id, token).status, 200);
  EXPECT_THAT(manager().status().shares.at(0).devices, ElementsAre("Phone"));

  // Begins after the start, so that the exact lists at the end hold only what the move and the
  // return caused.
  test_support::LogCapture log;
  // A neighbouring name in the same directory: the rename moves the folder in one step with its
  // contents, and docs.path keeps the old place for the way back.
  const auto moved = docs.path.string() + " (away)";
  std::filesystem::rename(docs.path, moved);
  const std::string share = "/api/v1/shares/" + docs.id;
  // The share's root, a path that never existed and a file that did exist a moment ago: the three
  // must give the same answer.
  for (const std::string& target :
       {share + "/files", share + "/files?path=sub", share + "/files/download?path=note.txt"}) {
    SCOPED_TRACE(target);
    const auto answer = host_.get(target, {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"path not found inside shared folder"})");
  }
  // Works from the saved settings and the disk, without asking the running host.
  EXPECT_THAT(names_of(missing_share_views(host_.saved().shares)), ElementsAre("Docs"));
  // Asked three times on purpose: a warning per status call would put three entries into the list
  // checked at the end, where exactly one is expected.
  for (int poll = 0; poll < 3; ++poll) {
    const HostStatus status = manager().status();
    ASSERT_EQ(status.shares.size(), 2u);
    EXPECT_THAT(status.shares[0].devices, ElementsAre("Phone"));
  }

  std::filesystem::rename(moved, docs.path);
  for (int poll = 0; poll < 3; ++poll) EXPECT_THAT(manager().status().shares[0].devices, ElementsAre("Phone"));
  // The same token as before the move, with no new pairing in between.
  EXPECT_EQ(list_files(docs.id, token).status, 200);
  EXPECT_THAT(names_of(missing_share_views(host_.saved().shares)), IsEmpty());
  EXPECT_THAT(log.messages(core::log::Level::Warn, kHostLogTarget),
              ElementsAre(std::string(kFolderMissingLog)));
  EXPECT_THAT(log.messages(core::log::Level::Info, kHostLogTarget), ElementsAre(std::string(kFolderBackLog)));
}

// A share whose folder was missing at start is listed with the devices
// paired with it: their pairings still hold.
TEST_F(HostManagerTest, AShareMissingAtStartIsListedWithItsDevices) {
  auto docs = host_.share("Docs");
  // The second share is needed for the later start: with Docs alone, no folder would be left and
  // the start would be refused.
  auto music = host_.share("Music");
  const HostStatus first = start_with({docs, music});
  ASSERT_TRUE(host_.serving());
  ASSERT_FALSE(host_.pair(docs.id, first.pin, "Phone").empty());
  ASSERT_FALSE(host_.pair(music.id, first.pin, "Tablet").empty());
  // The folder is removed between two runs, so the second one never sees it. The devices it lists
  // for Docs can only come from what the first run stored.
  manager().stop();
  std::filesystem::remove_all(docs.path);

  const HostStatus status = start_with_saved();
  ASSERT_EQ(status.shares.size(), 2u);
  // A missing share keeps its place in the order of the settings and is not moved to the end.
  EXPECT_EQ(status.shares[0].name, "Docs");
  EXPECT_THAT(status.shares[0].devices, ElementsAre("Phone"));
  EXPECT_THAT(status.shares[1].devices, ElementsAre("Tablet"));
}

// A host started before its network came up (no address but loopback)
// names 127.0.0.1; once an interface has an address, a share's pairing link
// and the status name it, and once it goes, 127.0.0.1 again: all without a
// restart (the PIN and the generation stay).
TEST_F(HostManagerTest, TheLanAddressFollowsTheNetworkWithoutARestart) {
  // A veth pair stands in for a network card. Both ends are set up because one end has no carrier
  // while its peer is down; no IPv4 address is given yet, so the host starts with loopback alone.
  auto ns = test_support::NetworkNamespace::make({{"link", "add", "wlan0", "type", "veth", "peer", "name", "peer0"},
                                                   {"link", "set", "wlan0", "up"},
                                                   {"link", "set", "peer0", "up"}});
  // Making a namespace needs rights that not every machine grants, so the test is skipped there
  // and does not fail.
  if (!ns) GTEST_SKIP() << "no network namespace of our own: " << ns.error();
  const auto docs = host_.share("Docs");
  const std::string port = std::to_string(host_.port());
  HostStatus started;
  // The start has to happen inside the namespace; outside it, the host would see the real
  // interfaces of the machine.
  ns->run([&] { started = start_with({docs}); });
  ASSERT_TRUE(started.running);
  EXPECT_EQ(started.lan_url, "http://127.0.0.1:" + port);
  const std::uint64_t generation = manager().next_generation();

  // One change to the network, as arguments for the ip tool, and the URL expected right after it.
  struct Step {
    std::vector<std::string> ip;
    std::string lan_url;
  };
  const Step steps[] = {
      {{"addr", "add", "10.85.0.1/24", "dev", "wlan0"}, "http://10.85.0.1:" + port},
      {{"addr", "del", "10.85.0.1/24", "dev", "wlan0"}, "http://127.0.0.1:" + port},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.lan_url);
    ASSERT_TRUE(ns->ip(step.ip).has_value());
    // Begins as an error, so that a pairing that was never made fails the check below.
    std::expected<SharePairing, std::string> pairing = std::unexpected(std::string());
    HostStatus status;
    // Both questions are asked inside the namespace, since the address is looked up when they are
    // asked and depends on the interfaces visible there.
    ns->run([&] {
      pairing = share_pairing(manager(), docs.id);
      status = manager().status();
    });
    ASSERT_TRUE(pairing.has_value()) << pairing.error();
    EXPECT_EQ(pairing->url, step.lan_url);
    EXPECT_EQ(status.lan_url, step.lan_url);
    // Each new run draws a PIN, so an unchanged one speaks against a hidden restart; the
    // generation compared after the loop settles it.
    EXPECT_EQ(status.pin, started.pin);
  }
  EXPECT_EQ(manager().next_generation(), generation);
}

TEST_F(HostManagerTest, ShareRootsAreCanonical) {
  auto docs = host_.share("Docs");
  test_support::write_file(docs.path / "note.txt", "hello");
  // Another spelling of the same folder. If the root were kept as written, comparing it with the
  // resolved paths of its files could find them outside the share.
  docs.path = docs.path.string() + "/./";
  const HostStatus status = start_with({docs});
  ASSERT_TRUE(host_.serving());
  const std::string token = host_.pair(docs.id, status.pin, "Phone");
  const auto listing = list_files(docs.id, token);
  EXPECT_EQ(listing.status, 200) << listing.body;
  // The name of the file shows that the real folder was listed; a 200 alone could come with an
  // empty list.
  EXPECT_NE(listing.body.find("note.txt"), std::string::npos) << listing.body;
}

// The legacy single folder becomes a share with one lasting id at the first
// start; host_status never writes the settings.
TEST_F(HostManagerTest, LegacyFolderKeepsOneIdAcrossStarts) {
  auto config = host_.settings();
  // Set in the old single-folder fields, with the list of shares left empty.
  config.shared_folder = host_.folder("Legacy");
  config.share_password = "open sesame";
  config.read_only = true;
  host_.save(config);

  // The settings as stored, to compare with after the status call, which shows the legacy folder
  // as a share without saving it.
  const auto before = host_.saved();
  const HostStatus listed = manager().status();
  ASSERT_EQ(listed.shares.size(), 1u);
  EXPECT_EQ(host_.saved(), before);

  const HostStatus first = start_with_saved();
  ASSERT_EQ(first.shares.size(), 1u);
  const std::string id = first.shares[0].id;
  // The id in the earlier status was made up for that answer only; the start draws the one that
  // lasts.
  EXPECT_NE(id, listed.shares[0].id);
  EXPECT_TRUE(first.shares[0].has_password);
  EXPECT_TRUE(first.shares[0].read_only);
  ASSERT_TRUE(host_.serving());
  const auto served = nlohmann::json::parse(host_.get("/api/v1/shares").body);
  EXPECT_EQ(served.at("shares")[0].at("id"), id);

  // The start has moved folder, password and read-only flag into a normal share and cleared the
  // old fields, so that the folder is not adopted a second time.
  const core::Config adopted = host_.saved();
  EXPECT_FALSE(adopted.shared_folder.has_value());
  EXPECT_FALSE(adopted.share_password.has_value());
  ASSERT_EQ(adopted.shares.size(), 1u);
  EXPECT_EQ(adopted.shares[0].id, id);
  EXPECT_EQ(adopted.shares[0].password, "open sesame");
  EXPECT_EQ(manager().status().shares[0].id, id);

  manager().stop();
  // Finds the saved share in place of the legacy folder, so no new id is drawn.
  const HostStatus second = start_with_saved();
  ASSERT_EQ(second.shares.size(), 1u);
  EXPECT_EQ(second.shares[0].id, id);
}

TEST_F(HostManagerTest, ChangeSettingsAdoptsSavesAndRestarts) {
  auto config = host_.settings();
  config.shared_folder = host_.folder("Legacy");
  host_.save(config);
  const HostStatus first = start_with_saved();
  ASSERT_TRUE(host_.serving());

  // A change that fails saves nothing and restarts nothing.
  const auto refused = manager().change_settings(LegacyFolder::Adopt, [](core::Config& settings) {
    // The name is changed before the refusal, so that saving a half-made change would show up in
    // the check of the stored settings.
    settings.host_name = "Never";
    return std::expected<void, std::string>(std::unexpected("no"));
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(host_.saved().host_name, "Test Host");
  EXPECT_EQ(host_.running_generation(), 0u);

  const auto changed = manager().change_settings(LegacyFolder::Adopt, [](core::Config& settings) {
    settings.host_name = "Renamed";
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(host_.saved().host_name, "Renamed");
  // change_settings returns before the restart is through; the new name is read only once
  // generation 1 runs.
  ASSERT_TRUE(eventually([&] { return host_.running_generation() == 1u; }));
  EXPECT_EQ(manager().status().host_name, "Renamed");
  EXPECT_EQ(manager().status().shares[0].id, first.shares[0].id);
}

TEST_F(HostManagerTest, ASettingsChangeThatLeavesNoShareStopsTheHost) {
  start_with({host_.share("Docs")});
  ASSERT_TRUE(host_.serving());
  const auto changed = manager().change_settings(LegacyFolder::Adopt, [](core::Config& settings) {
    // The change itself is valid and is saved. With nothing left to share, the running host is
    // stopped and not restarted.
    settings.shares.clear();
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(changed.has_value());
  // The stop may still be under way when change_settings returns, so the checks wait for it.
  manager().wait_for_background_work();
  EXPECT_FALSE(manager().status().running);
  EXPECT_TRUE(host_.refusing());
}

// With no connector, no attempt can end, so the note stays at its first text. The run itself
// counts as remote, as the log field shows.
TEST_F(HostManagerTest, RemoteShareWithoutAConnectorKeepsConnecting) {
  start_with({host_.share("Away", core::ShareMode::Remote)});
  const HostStatus status = manager().status();
  EXPECT_EQ(status.remote_note, kRemoteConnecting);
  EXPECT_EQ(status.public_url, "");
  EXPECT_EQ(*logged(core::log::Level::Info, kStartingHostLog).at(0).field("any_remote"), "true");
}

// A failed advertisement is a warning; the host runs without one.
TEST(HostManagerMdnsTest, AFailedAdvertisementIsAWarning) {
  auto log = std::make_shared<core::log::MemorySink>();
  const auto logging = core::log::add_sink(log);
  // Declared before the host and so destroyed after it: the advertiser the host uses must not
  // outlive its gate.
  AdvertiserGate gate;
  DesktopHost host(nullptr, gate.advertiser());
  auto config = host.settings({host.share("Docs"), host.share("Away", core::ShareMode::Remote)});
  // Without this the advertiser would not be called and there would be no failure to report.
  config.mdns_enabled = true;
  host.save(config);
  ASSERT_TRUE(host.manager().start_host().has_value());
  // Checked without waiting: the advertisement is tried before start_host returns.
  ASSERT_EQ(gate.calls().size(), 1u);
  EXPECT_EQ(gate.calls()[0].host_name, "Test Host");
  EXPECT_EQ(gate.calls()[0].port, host.port());
  EXPECT_TRUE(gate.calls()[0].any_remote);
  std::vector<std::string> warnings;
  for (const auto& event : log->events()) {
    if (event.level == core::log::Level::Warn && event.target == kHostLogTarget) warnings.push_back(event.message);
  }
  // The list must match exactly: one warning, made of the fixed text followed by the advertiser's
  // own error.
  EXPECT_THAT(warnings, ElementsAre(std::string(kMdnsFailedLog) + std::string(AdvertiserGate::kError)));
  EXPECT_TRUE(host.manager().status().running);
  EXPECT_TRUE(host.serving());
}

// A raw HTTP client that sends an upload in two halves, so that a restart
// can happen while the old server state is still receiving it.
class SlowUpload {
 public:
  // Prepares the whole request in memory and only connects. With 123 bytes of multipart framing
  // the body is 200,123 bytes long, cut into 100,061 and 100,062; the cut falls inside the file's
  // content, so the server holds an unfinished file after the first half.
  SlowUpload(std::uint16_t port, const std::string& share_id, const std::string& token) {
    const std::string content(200'000, 'u');
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"late.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--B--\r\n";
    // Content-Length covers the whole body, framing included, so the server keeps waiting after
    // the first half. "Expect: 100-continue" makes it answer before any of the body is sent.
    const std::string head = "POST /api/v1/shares/" + share_id +
                             "/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    head_ = head;
    first_ = body.substr(0, body.size() / 2);
    rest_ = body.substr(body.size() / 2);
    // SOCK_CLOEXEC keeps the socket out of the curl processes the test starts, which could
    // otherwise hold the connection open.
    socket_ = core::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor has no result to give, so a failed connection is remembered and reported by
    // send_first_half.
    connected_ = ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  // Sends the head, waits for the server's "100 Continue" (so the upload is
  // known to be in its hands, not in the listen queue) and sends half the body.
  bool send_first_half() {
    if (!connected_ || !send_all(head_)) return false;
    // Compared in full: an early refusal such as a 401 also ends its head with an empty line, but
    // must not count as an accepted upload.
    if (read_until("\r\n\r\n") != "HTTP/1.1 100 Continue\r\n\r\n") return false;
    return send_all(first_);
  }
  // Sends the rest and answers the response's status line.
  std::string finish() {
    // Returned in place of a status line; a server that has closed the connection can lead here.
    if (!send_all(rest_)) return "send failed";
    const std::string response = read_until("\r\n");
    // If no line end arrived, find gives npos and substr returns whatever was received, possibly
    // nothing.
    return response.substr(0, response.find("\r\n"));
  }

 private:
  // Reads until `end` has arrived (or 20 s have passed, or the peer closed).
  std::string read_until(std::string_view end) {
    std::string received;
    char byte = 0;
    // Reads one byte at a time so that nothing beyond `end` is taken from the socket; bytes that
    // follow stay there for the next call.
    while (!received.ends_with(end)) {
      pollfd ready{socket_.get(), POLLIN, 0};
      // poll gives 0 at the time limit and less on an error; recv gives 0 when the peer has
      // closed. Each ends the loop with what has arrived so far. The 20 s apply to every single
      // byte, not to the whole answer.
      if (::poll(&ready, 1, 20'000) <= 0 || ::recv(socket_.get(), &byte, 1, 0) != 1) break;
      received += byte;
    }
    return received;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; without it, SIGPIPE would end the whole test program.
      const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  core::FileDescriptor socket_;
  bool connected_ = false;
  std::string head_;
  std::string first_;
  std::string rest_;
};

// A request that ends on the old server state after the host was replaced
// records its activity there; the old state must not write the state
// database any more, or it would wipe what the new state saved meanwhile.
struct ReplaceCase {
  // Becomes part of the test's name, so it may hold only characters GoogleTest allows there:
  // letters, digits and underscores.
  std::string name;
  std::function<void(DesktopHost&)> replace;
  // A restart lets the upload finish on the old state; a stop ends it.
  bool upload_finishes = true;
};

// GoogleTest finds this by its argument's type and prints the name in failures; without it, the
// bytes of the struct would be shown.
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceDuringUploadTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceDuringUploadTest, APairingOnTheNewStateSurvivesTheOldStatesLastSave) {
  DesktopHost host;
  const auto docs = host.share("Docs");
  host.save(host.settings({docs}));
  const auto first = host.manager().start_host();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(host.serving());
  const std::string uploader = host.pair(docs.id, first->pin, "Uploader");

  SlowUpload upload(host.port(), docs.id, uploader);
  // Has to succeed before the host is replaced: only then is the request known to belong to the
  // old state.
  ASSERT_TRUE(upload.send_first_half());
  GetParam().replace(host);
  ASSERT_TRUE(eventually([&] { return host.manager().status().running; }));
  ASSERT_TRUE(host.serving());
  // The PIN is asked for again, since a new run draws its own.
  const std::string phone = host.pair(docs.id, host.manager().status().pin, "Phone");
  ASSERT_FALSE(phone.empty());

  if (GetParam().upload_finishes) {
    EXPECT_EQ(upload.finish(), "HTTP/1.1 200 OK");
    // The size of the file alone, without the framing around it in the request.
    EXPECT_EQ(test_support::read_file(docs.path / "late.bin")->size(), 200'000u);
  } else {
    // Anything but success will do here: how far the client gets before it notices the end of the
    // connection depends on timing.
    EXPECT_NE(upload.finish(), "HTTP/1.1 200 OK");
    EXPECT_FALSE(std::filesystem::exists(docs.path / "late.bin"));
  }

  // Another stop and start makes the host load its devices from the database. Had the old state
  // saved once more after the pairing, Phone would be missing here.
  host.manager().stop();
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(host.serving());
  EXPECT_THAT(host.manager().status().shares.at(0).devices, ::testing::UnorderedElementsAre("Uploader", "Phone"));
  EXPECT_EQ(host.get("/api/v1/shares/" + docs.id + "/files", {"-H", "Authorization: Bearer " + phone}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplaceDuringUploadTest,
    ::testing::Values(ReplaceCase{"Restart",
                                  [](DesktopHost& host) { host.manager().restart_if_running(host.saved()); }},
                      ReplaceCase{"StopThenStart",
                                  [](DesktopHost& host) {
                                    host.manager().stop();
                                    // An ASSERT inside this function leaves only the function, not
                                    // the test; the test's own check for a running host follows
                                    // it.
                                    ASSERT_TRUE(host.manager().start_host().has_value());
                                  },
                                  false}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
