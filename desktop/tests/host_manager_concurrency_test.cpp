// The host manager's concurrent paths: restarts that are still pending when
// a stop or another settings change arrives, starts racing restarts, and
// status reads while restarts run. Real server states, settings and state
// databases, folders and a free port on 127.0.0.1. A restart is held at the
// mDNS step (a gate that advertises nothing) for as long as a case needs it
// pending.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host_manager.hpp"
#include "tests/support/desktop_commands.hpp"
#include "tests/support/desktop_host.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::AdvertiserGate;
using test_support::DesktopHost;
using test_support::eventually;
using ::testing::ElementsAre;

std::vector<std::string> served_share_names(const DesktopHost& host) {
  const auto listed = nlohmann::json::parse(host.get("/api/v1/shares").body, nullptr, false);
  std::vector<std::string> names;
  if (!listed.is_object()) return names;
  for (const auto& share : listed.at("shares")) names.push_back(share.at("name").get<std::string>());
  return names;
}

class HostManagerConcurrencyTest : public ::testing::Test {
 protected:
  // A case that failed while the gate was closed must not leave the host
  // manager waiting for its held start.
  void TearDown() override { gate_.open(); }

  HostManager& manager() { return host_.manager(); }

  core::Config settings(std::vector<core::ShareConfig> shares) {
    core::Config config = host_.settings(std::move(shares));
    config.mdns_enabled = true;  // so that every start passes the gate
    return config;
  }
  HostStatus start(const core::Config& config) {
    host_.save(config);
    auto started = manager().start_host();
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(host_.serving());
    return started.value_or(HostStatus{});
  }

  AdvertiserGate gate_;  // outlives the host manager that calls it
  DesktopHost host_{nullptr, gate_.advertiser()};
};

// A user's stop while a restart is still pending wins: the restart's start
// finds its generation superseded and releases its record.
TEST_F(HostManagerConcurrencyTest, AStopDuringAPendingRestartStaysStopped) {
  const auto config = settings({host_.share("Docs")});
  start(config);
  const auto first_state = manager().serving_state();

  gate_.close();
  manager().restart_if_running(config);
  ASSERT_TRUE(gate_.holding(1));
  EXPECT_FALSE(manager().status().running);
  // The held restart has carried the first state over into its own.
  EXPECT_NE(manager().serving_state(), nullptr);
  EXPECT_NE(manager().serving_state(), first_state);

  EXPECT_FALSE(manager().stop().running);
  gate_.open();
  manager().wait_for_background_work();
  EXPECT_FALSE(manager().status().running);
  EXPECT_EQ(manager().serving_state(), nullptr);
  EXPECT_TRUE(host_.refusing());

  // Nothing is pending any more, so a later settings change starts nothing.
  manager().restart_if_running(config);
  manager().wait_for_background_work();
  EXPECT_FALSE(manager().status().running);
}

// Two changes within one restart window: the second restarts again from the
// state the held restart carried over, so the host serves the last save and
// keeps what the first run had (its paired device).
TEST_F(HostManagerConcurrencyTest, AChangeDuringAPendingRestartServesTheLastSave) {
  const auto a = host_.share("A");
  const auto b = host_.share("B");
  const auto c = host_.share("C");
  const HostStatus first = start(settings({a}));
  const std::string token = host_.pair(a.id, first.pin, "Phone");
  const auto devices_of_a = [&] { return manager().serving_state()->share_device_names(a.id); };

  gate_.close();
  const auto with_b = settings({a, b});
  host_.save(with_b);
  manager().restart_if_running(with_b);
  ASSERT_TRUE(gate_.holding(1));
  EXPECT_THAT(devices_of_a(), ElementsAre("Phone"));

  const auto with_c = settings({a, c});
  host_.save(with_c);
  manager().restart_if_running(with_c);
  ASSERT_TRUE(gate_.holding(2));
  EXPECT_THAT(devices_of_a(), ElementsAre("Phone"));

  gate_.open();
  manager().wait_for_background_work();
  const HostStatus status = manager().status();
  ASSERT_TRUE(status.running);
  EXPECT_EQ(host_.running_generation(), 2u);
  ASSERT_TRUE(host_.serving());
  EXPECT_THAT(served_share_names(host_), ElementsAre("A", "C"));
  EXPECT_THAT(status.shares.at(0).devices, ElementsAre("Phone"));
  EXPECT_EQ(host_.get("/api/v1/shares/" + a.id + "/files", {"-H", "Authorization: Bearer " + token}).status,
            200);
}

// A change made through with_serving_state while a restart is pending lands
// in the state that restart serves, even when the restart has already
// carried the old state over and stores its record before the change's own
// restart.
TEST_F(HostManagerConcurrencyTest, AChangeToTheServingStateDuringAPendingRestartIsServed) {
  const auto docs = host_.share("Docs");
  const auto config = settings({docs});
  const HostStatus first = start(config);
  host_.pair(docs.id, first.pin, "Tablet");

  gate_.close();
  manager().restart_if_running(config);
  ASSERT_TRUE(gate_.holding(1));
  manager().with_serving_state([&](const std::shared_ptr<server::ServerState>& state) {
    ASSERT_NE(state, nullptr);
    EXPECT_THAT(state->revoke_share(docs.id), ElementsAre("Tablet"));
  });
  gate_.open();
  ASSERT_TRUE(eventually([&] { return host_.running_generation() == 1u; }));
  EXPECT_EQ(manager().status().connected_devices, 0u);
  EXPECT_TRUE(manager().status().shares.at(0).devices.empty());
}

// remove_share while a restart is pending: its events and revocations apply
// to the state that is carried over, and reach the state database.
TEST_F(HostManagerConcurrencyTest, ARemoveDuringAPendingRestartRevokesWhatIsCarriedOver) {
  const auto away = host_.share("Away");
  const auto home = host_.share("Home");
  const HostStatus first = start(settings({away, home}));
  const std::string tablet = host_.pair(away.id, first.pin, "Tablet");
  const std::string phone = host_.pair(home.id, first.pin, "Phone");
  test_support::DesktopCommands commands(manager());

  gate_.close();
  commands.value("set_share_password", {{"shareId", home.id}, {"password", "pw"}});
  ASSERT_TRUE(gate_.holding(1));
  const auto removed = commands.value("remove_share", {{"id", away.id}});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].at("name"), "Home");
  ASSERT_TRUE(gate_.holding(2));
  gate_.open();
  manager().wait_for_background_work();
  ASSERT_TRUE(manager().status().running);
  ASSERT_TRUE(host_.serving());

  const auto activity = commands.value("list_activity");
  ASSERT_GE(activity.size(), 2u);
  EXPECT_EQ(activity[0].at("kind"), "device_removed");
  EXPECT_EQ(activity[0].at("device"), "Tablet");
  EXPECT_EQ(activity[1].at("kind"), "disconnected");
  const auto list_files = [&](const std::string& id, const std::string& token) {
    return host_.get("/api/v1/shares/" + id + "/files", {"-H", "Authorization: Bearer " + token}).status;
  };
  EXPECT_NE(list_files(away.id, tablet), 200);
  EXPECT_EQ(list_files(home.id, phone), 200);
  EXPECT_EQ(commands.value("list_devices").size(), 1u);

  // A fresh start reads the state database: the revocation is there.
  manager().stop();
  ASSERT_TRUE(host_.refusing());
  commands.value("start_host");
  const auto devices = commands.value("list_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("name"), "Phone");
}

// A change that leaves no share while a restart is pending cancels it.
TEST_F(HostManagerConcurrencyTest, AChangeToNoShareDuringAPendingRestartLeavesTheHostStopped) {
  const auto config = settings({host_.share("Docs")});
  start(config);
  gate_.close();
  manager().restart_if_running(config);
  ASSERT_TRUE(gate_.holding(1));
  manager().restart_if_running(settings({}));
  gate_.open();
  manager().wait_for_background_work();
  EXPECT_FALSE(manager().status().running);
  EXPECT_EQ(manager().serving_state(), nullptr);
}

// start_host and a restart side by side: whichever took the later
// generation is the run that stays, and it serves.
TEST_F(HostManagerConcurrencyTest, AStartRacingARestartLeavesTheLatestRunServing) {
  const auto config = settings({host_.share("Docs")});
  start(config);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::latch ready(2);
    std::jthread starter([&] {
      ready.arrive_and_wait();
      EXPECT_TRUE(manager().start_host().has_value());
    });
    std::jthread restarter([&] {
      ready.arrive_and_wait();
      manager().restart_if_running(config);
    });
    starter.join();
    restarter.join();
    manager().wait_for_background_work();
    ASSERT_TRUE(manager().status().running);
    EXPECT_EQ(host_.running_generation(), manager().next_generation() - 1);
  }
  EXPECT_TRUE(host_.serving());
}

// Status reads on other threads while restarts run see a whole host or a
// stopped one, never a record in between.
TEST_F(HostManagerConcurrencyTest, StatusWhileRestartsRunIsAlwaysWhole) {
  const auto config = settings({host_.share("Docs"), host_.share("Away", core::ShareMode::Remote)});
  start(config);
  std::atomic<int> running_seen{0};
  // The readers stop when their threads are joined, however the test ends:
  // a restart that never comes fails the test rather than hanging it.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        // A mutex promises no fairness: readers that take the lock back at
        // once can keep the restarts from it for as long as they run (seen
        // under ThreadSanitizer), so each lets go for a moment.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const HostStatus status = manager().status();
        if (status.running) {
          running_seen.fetch_add(1);
          EXPECT_EQ(status.pin.size(), 6u);
          EXPECT_EQ(status.remote_note, "Connecting\u2026");
          EXPECT_EQ(status.shares.size(), 2u);
        } else {
          EXPECT_EQ(status.pin, "");
          EXPECT_EQ(status.lan_url, "");
        }
      }
    });
  }
  for (std::uint64_t round = 1; round <= 5; ++round) {
    manager().restart_if_running(config);
    ASSERT_TRUE(eventually([&] { return host_.running_generation() == round; }));
  }
  readers.clear();
  EXPECT_GT(running_seen.load(), 0);
  EXPECT_TRUE(host_.serving());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
