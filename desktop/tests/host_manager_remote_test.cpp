// The host manager's remote side with relay outcomes ordered by hand (a
// connector that answers each attempt when the test says): which run an
// outcome lands on, what reconnect_remote starts, what a new outcome
// replaces, and on which thread and outside which lock a replaced
// connection is released. Real server states, settings and folders.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "desktop/host_manager.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/fake_connector.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::DesktopHost;
using test_support::eventually;
using test_support::kWaitLimit;
using test_support::FakeConnector;
using ConnectorAnswer = FakeConnector::Answer;

constexpr const char* kReachable = "Reachable anywhere via the Quillet relay.";

class HostManagerRemoteTest : public ::testing::Test {
 protected:
  HostManager& manager() { return host_.manager(); }

  // Starts a host with a remote share (and a local one).
  void start_remote() {
    host_.save(host_.settings({host_.share("Docs"), host_.share("Away", core::ShareMode::Remote)}));
    ASSERT_TRUE(manager().start_host().has_value());
  }
  // True once host_status shows `url`.
  bool shows(const std::string& url) {
    return eventually([&] { return manager().status().public_url == url; });
  }
  // Starts a remote host whose first attempt registers.
  void start_reachable() {
    connector_->answer(0, ConnectorAnswer::Registered);
    start_remote();
    ASSERT_TRUE(shows(FakeConnector::url_of(0)));
  }

  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  DesktopHost host_{connector_};
};

TEST_F(HostManagerRemoteTest, AStartAppliesTheAttemptOfItsOwnRun) {
  start_remote();
  ASSERT_TRUE(connector_->called(1));
  EXPECT_EQ(connector_->calls()[0].host_name, "Test Host");
  EXPECT_EQ(connector_->calls()[0].server, manager().serving_state());
  EXPECT_EQ(manager().status().remote_note, kRemoteConnecting);

  // The first run is replaced before its attempt ends: its outcome is
  // released unseen, and the second run's is applied.
  ASSERT_TRUE(manager().start_host().has_value());
  ASSERT_TRUE(connector_->called(2));
  connector_->answer(0, ConnectorAnswer::Registered);
  ASSERT_TRUE(eventually([&] { return connector_->released(0); }));
  EXPECT_EQ(manager().status().public_url, "");
  EXPECT_EQ(manager().status().remote_note, kRemoteConnecting);
  connector_->answer(1, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(1)));
  EXPECT_EQ(manager().status().remote_note, kReachable);

  // A stop releases the record's connection with it.
  manager().stop();
  manager().wait_for_background_work();
  EXPECT_TRUE(connector_->released(1));
}

TEST_F(HostManagerRemoteTest, OutcomesThatArriveAfterAStopOrARestartAreDropped) {
  // After a stop: released, the host stays stopped.
  start_remote();
  ASSERT_TRUE(connector_->called(1));
  manager().stop();
  connector_->answer(0, ConnectorAnswer::Registered);
  ASSERT_TRUE(eventually([&] { return connector_->released(0); }));
  EXPECT_FALSE(manager().status().running);

  // After a restart: the old run's start and reconnect outcomes are released,
  // the restarted run shows its own.
  start_remote();
  ASSERT_TRUE(connector_->called(2));
  EXPECT_EQ(manager().reconnect_remote().remote_note, kRemoteReconnecting);
  ASSERT_TRUE(connector_->called(3));
  manager().restart_if_running(host_.saved());
  ASSERT_TRUE(connector_->called(4));
  ASSERT_TRUE(eventually([&] { return manager().status().running; }));
  connector_->answer(1, ConnectorAnswer::Registered);
  connector_->answer(2, ConnectorAnswer::Failed);
  ASSERT_TRUE(eventually([&] { return connector_->released(1) && connector_->released(2); }));
  EXPECT_EQ(manager().status().public_url, "");
  EXPECT_EQ(manager().status().remote_note, kRemoteConnecting);
  connector_->answer(3, ConnectorAnswer::Registered);
  EXPECT_TRUE(shows(FakeConnector::url_of(3)));
}

TEST_F(HostManagerRemoteTest, AReconnectWithoutARemoteShareOrRunningHostOnlyAnswers) {
  host_.save(host_.settings({host_.share("Docs")}));
  HostStatus stopped = manager().reconnect_remote();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.host_name, "Test Host");

  ASSERT_TRUE(manager().start_host().has_value());
  const HostStatus local = manager().reconnect_remote();
  EXPECT_TRUE(local.running);
  EXPECT_EQ(local.remote_note, "");
  manager().wait_for_background_work();
  EXPECT_TRUE(connector_->calls().empty());
}

// A live tunnel is kept: reconnects answer the status and start nothing.
// Once the relay has closed it, the public URL goes and the note says the
// link is down; the next reconnect makes an attempt, whose outcome replaces
// the ended link.
TEST_F(HostManagerRemoteTest, AReconnectLeavesALiveTunnelAloneAndReplacesAnEndedOne) {
  start_reachable();
  for (int i = 0; i < 3; ++i) {
    const HostStatus status = manager().reconnect_remote();
    EXPECT_EQ(status.public_url, FakeConnector::url_of(0));
    EXPECT_EQ(status.remote_note, kReachable);
  }
  manager().wait_for_background_work();
  EXPECT_EQ(connector_->calls().size(), 1u);

  connector_->end_tunnel(0);
  const HostStatus down = manager().status();
  EXPECT_EQ(down.public_url, "");
  EXPECT_EQ(down.remote_note, kRemoteLinkDown);
  const HostStatus reconnecting = manager().reconnect_remote();
  EXPECT_EQ(reconnecting.public_url, "");
  EXPECT_EQ(reconnecting.remote_note, kRemoteReconnecting);
  ASSERT_TRUE(connector_->called(2));
  // The running server's host name, as it was when the run started.
  EXPECT_EQ(connector_->calls()[1].host_name, "Test Host");
  EXPECT_EQ(connector_->calls()[1].server, manager().serving_state());
  EXPECT_FALSE(connector_->released(0));
  connector_->answer(1, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(1)));
  EXPECT_TRUE(eventually([&] { return connector_->released(0); }));
}

// Only the end of the tunnel the record holds counts: the end of one that
// an earlier run or attempt held changes nothing, and a tunnel that ended
// before its outcome was applied is shown as down from the start. Each
// shown end is logged once as a warning.
TEST_F(HostManagerRemoteTest, OnlyTheEndOfTheHeldTunnelDropsThePublicUrl) {
  auto log = std::make_shared<core::log::MemorySink>();
  const auto logging = core::log::add_sink(log);
  const auto warnings = [&] {
    std::size_t count = 0;
    for (const auto& event : log->events()) {
      count += event.level == core::log::Level::Warn && event.message == kTunnelEndedLog ? 1 : 0;
    }
    return count;
  };
  start_reachable();
  // A restart's attempt replaces the first run's tunnel, whose end comes late.
  manager().restart_if_running(host_.saved());
  ASSERT_TRUE(connector_->called(2));
  connector_->answer(1, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(1)));
  connector_->end_tunnel(0);
  EXPECT_EQ(manager().status().public_url, FakeConnector::url_of(1));
  EXPECT_EQ(manager().status().remote_note, kReachable);
  EXPECT_EQ(warnings(), 0u);

  // An attempt of this run whose tunnel was gone before its outcome landed.
  connector_->end_tunnel(1);
  EXPECT_EQ(manager().status().remote_note, kRemoteLinkDown);
  EXPECT_EQ(warnings(), 1u);
  manager().reconnect_remote();
  connector_->answer(2, ConnectorAnswer::RegisteredClosed);
  ASSERT_TRUE(connector_->called(3));
  manager().wait_for_background_work();
  EXPECT_EQ(manager().status().public_url, "");
  EXPECT_EQ(manager().status().remote_note, kRemoteLinkDown);
  EXPECT_EQ(warnings(), 2u);
  // Of two attempts of this run, the one applied last holds the tunnel; the
  // end of the other's changes nothing.
  manager().reconnect_remote();
  manager().reconnect_remote();
  ASSERT_TRUE(connector_->called(5));
  connector_->answer(3, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(3)));
  connector_->answer(4, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(4)));
  connector_->end_tunnel(3);
  EXPECT_EQ(manager().status().public_url, FakeConnector::url_of(4));
  EXPECT_EQ(manager().status().remote_note, kReachable);
  EXPECT_EQ(warnings(), 2u);
}

// Of attempts under way at once, the outcome applied last stands, a failure
// included; each outcome replaced is released.
TEST_F(HostManagerRemoteTest, OfTwoReconnectsTheOutcomeAppliedLastWins) {
  start_remote();
  ASSERT_TRUE(connector_->called(1));
  EXPECT_EQ(manager().reconnect_remote().remote_note, kRemoteReconnecting);
  manager().reconnect_remote();
  ASSERT_TRUE(connector_->called(3));

  connector_->answer(2, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(2)));
  connector_->answer(1, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(1)));
  EXPECT_TRUE(eventually([&] { return connector_->released(2); }));
  EXPECT_FALSE(connector_->released(1));

  connector_->answer(0, ConnectorAnswer::Failed);
  ASSERT_TRUE(eventually([&] { return manager().status().remote_note == FakeConnector::kFailedNote; }));
  EXPECT_EQ(manager().status().public_url, "");
  EXPECT_TRUE(eventually([&] { return connector_->released(1); }));
}

// A runtime that cannot be built replaces only the texts: the earlier
// connection stays in the record until an attempt that has one replaces it.
TEST_F(HostManagerRemoteTest, AnAttemptWithoutARuntimeKeepsTheEarlierConnection) {
  start_reachable();
  connector_->end_tunnel(0);
  manager().reconnect_remote();
  connector_->answer(1, ConnectorAnswer::NoRuntime);
  ASSERT_TRUE(eventually([&] { return manager().status().remote_note == FakeConnector::kNoRuntimeNote; }));
  EXPECT_EQ(manager().status().public_url, "");
  manager().wait_for_background_work();
  EXPECT_FALSE(connector_->released(0));

  EXPECT_EQ(manager().reconnect_remote().remote_note, kRemoteReconnecting);
  connector_->answer(2, ConnectorAnswer::Registered);
  ASSERT_TRUE(shows(FakeConnector::url_of(2)));
  EXPECT_TRUE(eventually([&] { return connector_->released(0); }));
}

// Releasing a connection waits for its relay runtime's threads. The link an
// outcome replaces, and an outcome dropped for a run that has ended, are
// released on the remote thread after the lock is let go: the status
// answers while those releases wait.
TEST_F(HostManagerRemoteTest, ReplacedAndDroppedConnectionsAreReleasedOutsideTheLock) {
  start_reachable();
  connector_->end_tunnel(0);
  connector_->hold_releases(true);
  manager().reconnect_remote();
  connector_->answer(1, ConnectorAnswer::Registered);
  const bool replaced = shows(FakeConnector::url_of(1));
  auto status = std::async(std::launch::async, [&] { return manager().status(); });
  const bool answered = status.wait_for(kWaitLimit) == std::future_status::ready;
  const bool released_while_held = connector_->released(0);

  // An outcome for a run replaced meanwhile, dropped while releases wait.
  connector_->end_tunnel(1);
  manager().reconnect_remote();
  ASSERT_TRUE(connector_->called(3));
  ASSERT_TRUE(manager().start_host().has_value());
  connector_->answer(2, ConnectorAnswer::Registered);
  auto after_drop = std::async(std::launch::async, [&] { return manager().status(); });
  const bool answered_after_drop = after_drop.wait_for(kWaitLimit) == std::future_status::ready;
  connector_->hold_releases(false);

  EXPECT_TRUE(replaced);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(released_while_held);
  EXPECT_TRUE(answered_after_drop);
  EXPECT_TRUE(eventually(
      [&] { return connector_->released(0) && connector_->released(1) && connector_->released(2); }));
  connector_->answer(3, ConnectorAnswer::Registered);
  EXPECT_TRUE(shows(FakeConnector::url_of(3)));
}

// A record replaced by a new start, or stopped, goes with its connection to
// a release thread of its own; the manager answers at once.
TEST_F(HostManagerRemoteTest, ARecordIsReleasedOutsideTheLock) {
  connector_->answer(0, ConnectorAnswer::Registered);
  connector_->answer(1, ConnectorAnswer::Registered);
  start_remote();
  ASSERT_TRUE(shows(FakeConnector::url_of(0)));

  connector_->hold_releases(true);
  ASSERT_TRUE(manager().start_host().has_value());
  const bool replaced = shows(FakeConnector::url_of(1));
  auto stopped = std::async(std::launch::async, [&] { return manager().stop(); });
  const bool stop_answered = stopped.wait_for(kWaitLimit) == std::future_status::ready;
  auto status = std::async(std::launch::async, [&] { return manager().status(); });
  const bool status_answered = status.wait_for(kWaitLimit) == std::future_status::ready;
  const std::size_t released_while_held = connector_->released();
  // Let go before anything below could wait for a release.
  connector_->hold_releases(false);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(stop_answered);
  EXPECT_TRUE(status_answered);
  EXPECT_FALSE(status.get().running);
  EXPECT_EQ(released_while_held, 0u);
  manager().wait_for_background_work();
  EXPECT_EQ(connector_->released(), 2u);
}

TEST_F(HostManagerRemoteTest, ALocalOnlyRunMakesNoAttempt) {
  host_.save(host_.settings({host_.share("Docs")}));
  ASSERT_TRUE(manager().start_host().has_value());
  manager().wait_for_background_work();
  EXPECT_TRUE(connector_->calls().empty());
  EXPECT_EQ(manager().status().remote_note, "");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
