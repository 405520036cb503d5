// The host manager's remote side under concurrent calls: reconnects racing
// stops, starts and restarts while other threads read the status, first
// with outcomes that come back at once, then with the program's relay
// connector against the independent Node relay (real relay runtimes
// released on remote and release threads while the status reads their
// links).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/relay_connector.hpp"
#include "desktop/texts.hpp"
#include "server/relay/relay_address.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_connector.hpp"
#include "tests/support/patient_options.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::DesktopHost;
using test_support::eventually;
using test_support::FakeConnector;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::StartsWith;

constexpr const char* kReachable = "Reachable anywhere via the Quillet relay.";

// Runs `reconnects` and status reads on threads of their own while this
// thread stops, starts and restarts the host `rounds` times, ending with a
// start. Each status read must show a whole host. The threads run on until
// `raced` holds (at most 10 s), so that a busy machine that let no
// reconnect in during the rounds still gets one against the last start.
void race_reconnects_with_lifecycle(HostManager& manager, const core::Config& config, int rounds,
                                    const std::function<void(const HostStatus&)>& check_running,
                                    const std::function<bool()>& raced = [] { return true; }) {
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!done.load()) {
      const HostStatus status = manager.reconnect_remote();
      if (status.running) check_running(status);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const HostStatus status = manager.status();
        if (status.running) {
          check_running(status);
        } else {
          EXPECT_EQ(status.public_url, "");
          EXPECT_EQ(status.remote_note, "");
        }
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    switch (round % 3) {
      case 0:
        manager.restart_if_running(config);
        break;
      case 1:
        manager.stop();
        break;
      default:
        EXPECT_TRUE(manager.start_host().has_value());
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(manager.start_host().has_value());
  EXPECT_TRUE(eventually(raced));
  done = true;
  threads.clear();
  manager.wait_for_background_work();
}

TEST(HostManagerRemoteConcurrencyTest, ReconnectsRacingStopsAndRestartsLeaveOneConnectionOfTheRunningRun) {
  auto connector = std::make_shared<FakeConnector>();
  // Every tunnel has ended by the time its outcome lands, so every
  // reconnect makes an attempt.
  connector->answer_all(FakeConnector::Answer::RegisteredClosed);
  DesktopHost host(connector);
  const core::Config config = host.settings({host.share("Docs"), host.share("Away", core::ShareMode::Remote)});
  host.save(config);

  constexpr int kRounds = 30;
  // Starts and restarts make at most one attempt each; the rest come from
  // reconnects.
  const std::size_t starts = kRounds - kRounds / 3 + 1;
  const auto a_reconnect_made_an_attempt = [&] { return connector->calls().size() > starts; };
  race_reconnects_with_lifecycle(host.manager(), config, kRounds, [](const HostStatus& status) {
    EXPECT_EQ(status.pin.size(), 6u);
    EXPECT_EQ(status.shares.size(), 2u);
    if (status.public_url.empty()) {
      EXPECT_THAT(status.remote_note, AnyOf(Eq(kRemoteConnecting), Eq(kRemoteReconnecting), Eq(kRemoteLinkDown)));
    } else {
      EXPECT_THAT(status.public_url, StartsWith("https://relay.test/h/"));
      EXPECT_EQ(status.remote_note, kReachable);
    }
  }, a_reconnect_made_an_attempt);

  EXPECT_GT(connector->calls().size(), starts) << "no reconnect made an attempt";
  // Every connection handed out was released but the one the record holds,
  // and that one is from an attempt of the run that stands.
  // Its tunnel had ended before its outcome landed: the link shows down.
  const HostStatus status = host.manager().status();
  EXPECT_EQ(status.public_url, "");
  EXPECT_EQ(status.remote_note, kRemoteLinkDown);
  const auto held = host.manager().with_running(
      [](const RunningHost* running) { return running ? FakeConnector::number_of(running->remote.get()) : std::nullopt; });
  ASSERT_TRUE(held.has_value());
  const std::size_t number = *held;
  EXPECT_EQ(connector->calls().at(number).server, host.manager().serving_state());
  EXPECT_EQ(connector->released(), connector->handed_out() - 1);
  EXPECT_FALSE(connector->released(number));
}

TEST(HostManagerRemoteConcurrencyTest, ReconnectsRacingStopsAndRestartsAgainstARealRelay) {
  test_support::TempDir dir;
  auto peer = test_support::RelayPeer::start(std::nullopt, dir.path() / "peer.log");
  ASSERT_TRUE(peer) << peer.error();
  test_support::ScopedEnv relay(server::relay::kRelayUrlVariable, peer->ws_url());
  // No attempt times out, however slowly the race runs here: each ends by
  // the relay's answer or by its run's end.
  DesktopHost host(std::make_shared<RelayConnector>(test_support::patient_session_options()));
  const core::Config config = host.settings({host.share("Away", core::ShareMode::Remote)});
  host.save(config);

  race_reconnects_with_lifecycle(host.manager(), config, 12, [&](const HostStatus& status) {
    EXPECT_EQ(status.pin.size(), 6u);
    if (!status.public_url.empty()) {
      EXPECT_EQ(status.public_url, peer->http_url());
      EXPECT_EQ(status.remote_note, kReachable);
    }
  });

  // One tunnel stays open: the running run's; the relay saw every other
  // connection close.
  ASSERT_TRUE(eventually([&] { return host.manager().status().public_url == peer->http_url(); }))
      << host.manager().status().remote_note;
  int open = 0;
  const auto settled = std::chrono::steady_clock::now() + test_support::kWaitLimit;
  do {
    for (const auto& event : peer->drain(100ms)) {
      if (event.at("event") == "open") ++open;
      if (event.at("event") == "close") --open;
    }
  } while (open != 1 && std::chrono::steady_clock::now() < settled);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(test_support::DesktopHost::fetch(peer->http_url("/api/v1/health")).status, 200);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
