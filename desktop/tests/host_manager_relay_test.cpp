// The host manager's remote access end to end: the program's relay
// connector against the independent Node relay (tests/peers/relay-peer) on
// 127.0.0.1, a real host with real folders, and curl through the relay's
// public front. Every timer of an attempt is longer than the tests run
// (tests/support/patient_options.hpp) but the one a test is about, so that
// what ends each wait is what the test names, however slowly the machine
// runs; the real ping interval and silence limit are held once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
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
#include "tests/support/patient_options.hpp"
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
using test_support::kWaitLimit;
using test_support::patient_session_options;
using test_support::RelayPeer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kReachable = "Reachable anywhere via the Quillet relay.";
constexpr const char* kTimedOut = "relay did not respond (timed out)";
constexpr std::uint8_t kRegister = 0x01;
constexpr std::uint8_t kRegistered = 0x02;

class HostManagerRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RelayPeer::start(std::nullopt, dir_.path() / "peer.log");
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
    relay_.emplace(server::relay::kRelayUrlVariable, peer_->ws_url());
    connect_with(patient_session_options());
  }

  // A host whose connector makes its attempts with `options`; a test calls
  // it before it starts the host.
  void connect_with(const server::relay::SessionOptions& options) {
    host_.emplace(std::make_shared<RelayConnector>(options));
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
// an open event stream, so the release ends. Nothing else could end them:
// the relay reads nothing, and the tunnel's silence limit is longer than
// the test.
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
  ASSERT_TRUE(eventually([&] { return manager().serving_state()->activity_broadcast().receiver_count() == 1; }))
      << "the event stream did not open";
  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  auto download = test_support::ChildProcess::spawn(
      {"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
       share + "/files/download?path=movie.mkv"});
  ASSERT_TRUE(download) << download.error();
  std::this_thread::sleep_for(700ms);  // the body task now waits for room

  manager().stop();
  auto released = std::async(std::launch::async, [&] { manager().wait_for_background_work(); });
  const bool ended = released.wait_for(kWaitLimit) == std::future_status::ready;
  // A release still waiting is let go here, by the download it waits for.
  ASSERT_TRUE(peer_->command({{"cmd", "resume"}}));
  EXPECT_TRUE(ended) << "the release waits for what the stop should have ended";
  EXPECT_TRUE(relay_saw_drop());
}

// While the tunnel is live a reconnect changes nothing; a relay that goes
// silent is noticed by the silence limit, the public URL going and the note
// saying the link is down, and the next reconnect registers anew. The
// keep-alive's timers are the only short ones: the silence limit is some
// seconds, so that a loaded machine's late pong never passes for silence,
// and nothing but it ends a tunnel to a relay that reads nothing.
TEST_F(HostManagerRelayTest, AReconnectKeepsALiveTunnelAndRegistersAnewOnceTheRelayWentSilent) {
  constexpr auto kPing = 200ms;
  constexpr auto kSilence = 4s;
  server::relay::SessionOptions options = patient_session_options();
  options.tunnel.ping_interval = kPing;
  options.tunnel.silence_limit = kSilence;
  connect_with(options);
  start();
  ASSERT_TRUE(reachable());
  ASSERT_TRUE(peer_->wait_for("upgrade"));  // the start's own
  ASSERT_TRUE(peer_->wait_for("ping"));
  for (int i = 0; i < 3; ++i) {
    const HostStatus status = manager().reconnect_remote();
    EXPECT_EQ(status.public_url, peer_->http_url());
    EXPECT_EQ(status.remote_note, kReachable);
  }
  // Past the silence limit, its pings answered all along.
  EXPECT_TRUE(upgrades_seen(kSilence + 1s).empty()) << "a reconnect opened a second tunnel";
  EXPECT_TRUE(tunnel_live()) << "a relay that answers pings lost its tunnel";

  ASSERT_TRUE(peer_->command({{"cmd", "pause"}}));
  const auto silent_since = Clock::now();
  // The default silence limit is a minute: this wait ends only by the one
  // set here.
  ASSERT_TRUE(eventually([&] { return !tunnel_live(); }));
  // Not at the first ping left unanswered. (The silence began at the last
  // pong, which a loaded machine may have sent well before the pause: the
  // bound leaves it seconds.)
  EXPECT_GE(Clock::now() - silent_since, 1s);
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
// shown by its end, not by the keep-alive (whose timers are longer than the
// test): no public URL, the note says the link is down, a warning is
// logged.
TEST_F(HostManagerRelayTest, AnEndedRelayDropsThePublicUrlAndARelayBackOnTheSameAddressIsUsedAfterOneReconnect) {
  auto log = std::make_shared<core::log::MemorySink>();
  const auto logging = core::log::add_sink(log);
  start();
  ASSERT_TRUE(reachable());
  ASSERT_TRUE(peer_->command({{"cmd", "terminate"}}));
  ASSERT_TRUE(eventually([&] { return manager().status().public_url.empty(); }));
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
  DesktopHost host(std::make_shared<RelayConnector>(patient_session_options()));
  host.save(host.settings({host.share("Music", core::ShareMode::Remote)}));
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(eventually([&] { return !host.manager().status().public_url.empty(); }));
  const std::string public_url = host.manager().status().public_url;

  ASSERT_TRUE(first->stop().has_value());
  ASSERT_TRUE(eventually([&] { return host.manager().status().public_url.empty(); }));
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
// error as the note; once the relay is right, a reconnect registers. The
// attempt's deadline is longer than the test, so an attempt that waited
// for it after the refusal would never end here.
TEST_F(HostManagerRelayTest, ARefusedUpgradeFailsAtOnceAndAReconnectRegisters) {
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "404"}}));
  start();
  ASSERT_TRUE(eventually([&] { return manager().status().remote_note != kRemoteConnecting; }))
      << "the refused attempt waits on";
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
// up at the deadline of the connector's options. That deadline is longer
// than the program's own (12 s), so that the time the attempt took shows
// which ended it.
TEST_F(HostManagerRelayTest, AStallingRelayTimesOutAtTheDeadline) {
  constexpr auto kDeadline = server::relay::kConnectDeadline + 2s;
  server::relay::SessionOptions options = patient_session_options();
  options.deadline = kDeadline;
  connect_with(options);
  ASSERT_TRUE(peer_->command({{"cmd", "upgrade"}, {"mode", "stall"}}));
  const auto began = Clock::now();
  start();
  ASSERT_TRUE(note_is(kTimedOut)) << manager().status().remote_note;
  EXPECT_GE(Clock::now() - began, kDeadline);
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
// Each bound is taken from a moment before what it bounds could begin (the
// start, the first ping's earliest time), so that a loaded machine's late
// look can only lengthen what is measured. A ping or an end that did not
// come at its interval is waited for 10 s past it, far beyond a late
// timer's lateness and short of the next interval.
TEST(HostManagerRelayKeepAliveTest, TheProgramPingsEveryTwentySecondsAndGivesUpAfterSixtySilent) {
  using server::relay::kPingInterval;
  using server::relay::kSilenceLimit;
  constexpr auto kLate = 10s;
  test_support::TempDir dir;
  auto peer = RelayPeer::start(std::nullopt, dir.path() / "peer.log");
  ASSERT_TRUE(peer) << peer.error();
  test_support::ScopedEnv relay(server::relay::kRelayUrlVariable, peer->ws_url());
  DesktopHost host(std::make_shared<RelayConnector>());
  host.save(host.settings({host.share("Music", core::ShareMode::Remote)}));
  const auto began = Clock::now();
  ASSERT_TRUE(host.manager().start_host().has_value());
  ASSERT_TRUE(eventually([&] { return host.manager().status().public_url == peer->http_url(); }));
  ASSERT_TRUE(peer->wait_for("upgrade"));
  ASSERT_TRUE(peer->wait_for("ping", kPingInterval + kLate));
  EXPECT_GE(Clock::now() - began, kPingInterval);

  // The last pong answered the first ping, which left no sooner than an
  // interval after the start.
  ASSERT_TRUE(peer->command({{"cmd", "pause"}}));
  const auto last_pong_at_the_earliest = began + kPingInterval;
  auto live = [&] {
    return host.manager().with_running([](const RunningHost* running) {
      return running && running->remote && running->remote->tunnel_live();
    });
  };
  ASSERT_TRUE(eventually([&] { return !live(); }, kSilenceLimit + kLate));
  EXPECT_GE(Clock::now() - last_pong_at_the_earliest, kSilenceLimit);
  ASSERT_TRUE(peer->command({{"cmd", "resume"}}));
  host.manager().reconnect_remote();
  EXPECT_TRUE(peer->wait_for("upgrade"));
  EXPECT_TRUE(eventually(live));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
