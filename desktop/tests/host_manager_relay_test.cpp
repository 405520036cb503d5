// The host manager's remote access end to end: the program's relay
// connector against the independent Node relay (tests/peers/relay-peer) on
// 127.0.0.1, a real host with real folders, and curl through the relay's
// public front. Short deadlines and keep-alive intervals, so that failures
// and silence show quickly; the real ping interval is held once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "core/config_paths.hpp"
#include "desktop/relay_connector.hpp"
#include "desktop/relay_host_secret.hpp"
#include "desktop/texts.hpp"
#include "server/relay/limits.hpp"
#include "server/relay/relay_address.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/relay_process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::DesktopHost;
using test_support::eventually;
using test_support::RelayPeer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kReachable = "Reachable anywhere via the Quillet relay.";
constexpr const char* kTimedOut = "relay did not respond (timed out)";
constexpr std::uint8_t kRegister = 0x01;
constexpr std::uint8_t kRegistered = 0x02;

server::relay::SessionOptions quick() {
  server::relay::SessionOptions options;
  options.deadline = 2s;
  options.tunnel.ping_interval = 200ms;
  options.tunnel.silence_limit = 1s;
  return options;
}

class HostManagerRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RelayPeer::start(std::nullopt, dir_.path() / "peer.log");
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
    relay_.emplace(server::relay::kRelayUrlVariable, peer_->ws_url());
    host_.emplace(std::make_shared<RelayConnector>(quick()));
  }

  HostManager& manager() { return host_->manager(); }

  // Starts a host that serves `remote` (scope remote) and a local share.
  core::ShareConfig start(core::ShareConfig remote) {
    local_ = host_->share("Docs");
    host_->save(host_->settings({local_, remote}));
    auto started = manager().start_host();
    EXPECT_TRUE(started.has_value()) << started.error();
    return remote;
  }
  core::ShareConfig start() { return start(host_->share("Music", core::ShareMode::Remote)); }

  bool reachable() {
    return eventually([&] {
      const HostStatus status = manager().status();
      return status.public_url == peer_->http_url() && status.remote_note == kReachable;
    });
  }
  bool note_is(std::string_view note) {
    return eventually([&] { return manager().status().remote_note == note; });
  }
  // Whether the record holds a link whose tunnel is up.
  bool tunnel_live() {
    return manager().with_running([](const RunningHost* host) {
      return host && host->remote && host->remote->tunnel_live();
    });
  }
  // The relay has seen a connection close without a closing handshake.
  bool relay_saw_drop() {
    const auto closed = peer_->wait_for("close");
    return closed && closed->at("code") == 1006;
  }
  std::vector<std::string> upgrades_seen(std::chrono::milliseconds settle) {
    std::vector<std::string> paths;
    for (const auto& event : peer_->drain(settle)) {
      if (event.at("event") == "upgrade") paths.push_back(event.at("path"));
    }
    return paths;
  }

  test_support::TempDir dir_;
  std::optional<RelayPeer> peer_;
  std::optional<test_support::ScopedEnv> relay_;
  std::optional<DesktopHost> host_;
  core::ShareConfig local_;
};

TEST_F(HostManagerRelayTest, ARemoteShareIsPairedAndUsedThroughTheRelay) {
  const auto music = start();
  const std::string song = test_support::patterned(200'000);
  test_support::write_file(music.path / "song.mp3", song);
  ASSERT_TRUE(reachable()) << manager().status().remote_note;
  const auto registered = test_support::wait_frame(*peer_, kRegister);
  ASSERT_TRUE(registered);
  // The host proves the secret kept in its settings folder.
  const auto folder = core::config_dir();
  ASSERT_TRUE(folder.has_value());
  const auto secret = relay_host_secret(*folder);
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(nlohmann::json::parse(RelayPeer::payload(*registered)),
            (nlohmann::json{{"host_name", "Test Host"},
                            {"desired_slug", "test-host-5b7c2d1e0f3a"},
                            {"version", 1},
                            {"host_key", server::relay::relay_host_key(*secret, peer_->ws_url()).value_or("")}}));

  const std::string base = peer_->http_url();
  EXPECT_FALSE(DesktopHost::pair_list_and_download(base, music.id, manager().status().pin, "song.mp3", song).empty());
  EXPECT_EQ(DesktopHost::fetch(base + "/api/v1/shares/" + local_.id + "/files?path=").status, 404);
  EXPECT_THAT(manager().status().shares.at(1).devices, ::testing::ElementsAre("Phone"));

  // Stopping releases the link: the relay sees the connection drop.
  manager().stop();
  EXPECT_TRUE(relay_saw_drop());
}

// A stop releases the record on a release thread: its link aborts a
// download whose body task waits for room (the relay stopped reading) and
// an open event stream, so the release ends promptly.
TEST_F(HostManagerRelayTest, AStopEndsBlockedDownloadsAndEventStreamsPromptly) {
  const auto music = start();
  test_support::write_file(music.path / "movie.mkv", std::string(32 << 20, 'm'));
  ASSERT_TRUE(reachable());
  const std::string token = DesktopHost::pair_at(peer_->http_url(), music.id, manager().status().pin, "Phone");
  ASSERT_FALSE(token.empty());
  const std::string share = peer_->http_url("/api/v1/shares/" + music.id);
  auto events = test_support::ChildProcess::spawn(
      {"curl", "-sS", "-N", "-H", "Authorization: Bearer " + token, share + "/events"});
  ASSERT_TRUE(events) << events.error();
  std::this_thread::sleep_for(300ms);  // the stream is open
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  auto download = test_support::ChildProcess::spawn(
      {"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
       share + "/files/download?path=movie.mkv"});
  ASSERT_TRUE(download) << download.error();
  std::this_thread::sleep_for(700ms);  // the body task now waits for room

  const auto stopped = Clock::now();
  manager().stop();
  manager().wait_for_background_work();
  EXPECT_LT(Clock::now() - stopped, 3s);
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  EXPECT_TRUE(relay_saw_drop());
}

// While the tunnel is live a reconnect changes nothing; a relay that goes
// silent is noticed after about the silence limit, the public URL going and
// the note saying the link is down, and the next reconnect registers anew.
TEST_F(HostManagerRelayTest, AReconnectKeepsALiveTunnelAndRegistersAnewOnceTheRelayWentSilent) {
  start();
  ASSERT_TRUE(reachable());
  ASSERT_TRUE(peer_->wait_for("upgrade"));  // the start's own
  ASSERT_TRUE(peer_->wait_for("ping", 2s));
  for (int i = 0; i < 3; ++i) {
    const HostStatus status = manager().reconnect_remote();
    EXPECT_EQ(status.public_url, peer_->http_url());
    EXPECT_EQ(status.remote_note, kReachable);
  }
  EXPECT_TRUE(upgrades_seen(1500ms).empty()) << "a reconnect opened a second tunnel";
  EXPECT_TRUE(tunnel_live()) << "a relay that answers pings lost its tunnel";

  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  const auto silent_since = Clock::now();
  ASSERT_TRUE(eventually([&] { return !tunnel_live(); }, 5s));
  const auto noticed = Clock::now() - silent_since;
  EXPECT_GE(noticed, 700ms);
  EXPECT_LT(noticed, 2500ms);
  EXPECT_EQ(manager().status().public_url, "");
  EXPECT_EQ(manager().status().remote_note, kRemoteLinkDown);
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));

  EXPECT_EQ(manager().reconnect_remote().remote_note, kRemoteReconnecting);
  ASSERT_TRUE(peer_->wait_for("upgrade"));
  ASSERT_TRUE(eventually([&] { return tunnel_live(); }));
  ASSERT_TRUE(reachable());
  EXPECT_TRUE(upgrades_seen(300ms).empty());
  EXPECT_EQ(DesktopHost::fetch(peer_->http_url("/api/v1/health")).status, 200);
}

// A relay that ends (its connection dropped, then the process gone) is
// shown at once: no public URL, the note says the link is down, a warning
// is logged. A relay started again on the same address is registered by the
// next reconnect.
TEST_F(HostManagerRelayTest, AnEndedRelayDropsThePublicUrlAndARelayBackOnTheSameAddressIsUsedAfterOneReconnect) {
  auto log = std::make_shared<core::log::MemorySink>();
  const auto logging = core::log::add_sink(log);
  start();
  ASSERT_TRUE(reachable());
  ASSERT_TRUE(peer_->command({{"cmd", "terminate"}}));
  const auto ended = Clock::now();
  ASSERT_TRUE(eventually([&] { return manager().status().public_url.empty(); }, 5s));
  EXPECT_LT(Clock::now() - ended, 5s);
  EXPECT_EQ(manager().status().remote_note, kRemoteLinkDown);
  bool warned = false;
  for (const auto& event : log->events()) {
    warned = warned || (event.level == core::log::Level::Warn && event.message == kTunnelEndedLog &&
                        event.target == kHostLogTarget);
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(manager().status().running);
}

TEST(HostManagerRelayServiceTest, ARelayStartedAgainOnTheSameAddressIsRegisteredAfterOneReconnect) {
  test_support::TempDir dir;
  auto first = test_support::RelayProcess::start(QUILLET_RELAY_BINARY, {}, dir.path());
  ASSERT_TRUE(first) << first.error();
  const std::string listen = first->listen();
  test_support::ScopedEnv relay(server::relay::kRelayUrlVariable, first->relay_address());
  DesktopHost host(std::make_shared<RelayConnector>(quick()));
  host.save(host.settings({host.share("Music", core::ShareMode::Remote)}));
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(eventually([&] { return !host.manager().status().public_url.empty(); }));
  const std::string public_url = host.manager().status().public_url;

  ASSERT_TRUE(first->stop().has_value());
  ASSERT_TRUE(eventually([&] { return host.manager().status().public_url.empty(); }, 5s));
  EXPECT_EQ(host.manager().status().remote_note, kRemoteLinkDown);

  auto again = test_support::RelayProcess::start(QUILLET_RELAY_BINARY, {"--listen", listen}, dir.path());
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->listen(), listen);
  host.manager().reconnect_remote();
  ASSERT_TRUE(eventually([&] { return host.manager().status().remote_note == kReachable; }));
  EXPECT_FALSE(host.manager().status().public_url.empty());
  const std::string health = host.manager().status().public_url + "/api/v1/health";
  EXPECT_EQ(DesktopHost::fetch(health).status, 200) << public_url;
}

// A relay that answers the upgrade with 404 fails the attempt at once, its
// error as the note; once the relay is right, a reconnect registers.
TEST_F(HostManagerRelayTest, ARefusedUpgradeFailsAtOnceAndAReconnectRegisters) {
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "404"}}));
  const auto began = Clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return manager().status().remote_note != kRemoteConnecting; }));
  EXPECT_LT(Clock::now() - began, 1s);
  const HostStatus failed = manager().status();
  EXPECT_THAT(failed.remote_note, HasSubstr("relay endpoint returned HTTP 404 Not Found"));
  EXPECT_EQ(failed.public_url, "");

  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "accept"}}));
  const HostStatus reconnecting = manager().reconnect_remote();
  EXPECT_TRUE(reconnecting.remote_note == kRemoteReconnecting || reconnecting.remote_note == kReachable)
      << reconnecting.remote_note;
  EXPECT_TRUE(reachable());
}

// A relay that takes the connection and never answers: the attempt gives
// up at its deadline and drops the connection.
TEST_F(HostManagerRelayTest, AStallingRelayTimesOutAtTheDeadline) {
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "stall"}}));
  const auto began = Clock::now();
  start();
  ASSERT_TRUE(note_is(kTimedOut));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(manager().status().public_url, "");
}

// An attempt that registers after its run has ended is released unseen:
// the relay sees its connection drop, and the host shows nothing of it.
TEST_F(HostManagerRelayTest, ARegistrationForARunThatEndedClosesItsTunnel) {
  struct Case {
    const char* name;
    std::function<void()> end_run;
    bool running_after;
  };
  const std::vector<Case> cases{
      {"stop", [&] { manager().stop(); }, false},
      {"restart without a remote share",
       [&] {
         core::Config settings = host_->saved();
         for (auto& share : settings.shares) share.scope = core::ShareMode::Local;
         host_->save(settings);
         manager().restart_if_running(settings);
         ASSERT_TRUE(eventually([&] { return manager().status().running; }));
       },
       true},
  };
  ASSERT_TRUE(peer_->command({{"cmd", "register"}, {"mode", "manual"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(test_support::wait_frame(*peer_, kRegister));
    c.end_run();
    const nlohmann::json registered{{"slug", "test-host"}, {"public_url", peer_->http_url()}};
    ASSERT_TRUE(peer_->send_frame(kRegistered, 0, registered.dump()));
    EXPECT_TRUE(relay_saw_drop());
    const HostStatus status = manager().status();
    EXPECT_EQ(status.running, c.running_after);
    EXPECT_EQ(status.public_url, "");
    EXPECT_EQ(status.remote_note, "");
    manager().stop();
    manager().wait_for_background_work();
  }
}

// The program's own keep-alive, at its real intervals: the first ping
// leaves 20 s after the registration; once the relay stops reading, the
// tunnel ends 60 s after the last pong, and the next reconnect registers.
TEST(HostManagerRelayKeepAliveTest, TheProgramPingsEveryTwentySecondsAndGivesUpAfterSixtySilent) {
  test_support::TempDir dir;
  auto peer = RelayPeer::start(std::nullopt, dir.path() / "peer.log");
  ASSERT_TRUE(peer) << peer.error();
  test_support::ScopedEnv relay(server::relay::kRelayUrlVariable, peer->ws_url());
  DesktopHost host(std::make_shared<RelayConnector>());
  host.save(host.settings({host.share("Music", core::ShareMode::Remote)}));
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(eventually([&] { return host.manager().status().public_url == peer->http_url(); }));
  const auto registered = Clock::now();
  ASSERT_TRUE(peer->wait_for("upgrade"));
  ASSERT_TRUE(peer->wait_for("ping", 25s));
  const auto ponged = Clock::now();
  const auto first_ping = ponged - registered;
  EXPECT_GE(first_ping, server::relay::kPingInterval - 500ms);
  EXPECT_LT(first_ping, server::relay::kPingInterval + 2s);

  ASSERT_TRUE(peer->command({{"cmd", "pause"}}));
  auto live = [&] {
    return host.manager().with_running([](const RunningHost* running) {
      return running && running->remote && running->remote->tunnel_live();
    });
  };
  ASSERT_TRUE(eventually([&] { return !live(); }, server::relay::kSilenceLimit + 10s));
  const auto silent_for = Clock::now() - ponged;
  EXPECT_GE(silent_for, server::relay::kSilenceLimit - 1s);
  EXPECT_LT(silent_for, server::relay::kSilenceLimit + 3s);
  ASSERT_TRUE(peer->command({{"cmd", "resume"}}));
  host.manager().reconnect_remote();
  EXPECT_TRUE(peer->wait_for("upgrade"));
  EXPECT_TRUE(eventually(live));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
