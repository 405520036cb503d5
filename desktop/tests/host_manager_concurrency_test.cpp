// The host manager's concurrent paths: restarts that are still pending when
// a stop or another settings change arrives, starts racing restarts, and
// status reads while restarts run. Real server states, settings and state
// databases, folders and a free port on 127.0.0.1. A restart is held at the
// mDNS step (a gate that advertises nothing) for as long as a case needs it
// pending.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host_manager.hpp"
#include "tests/support/desktop_host.hpp"

namespace quillet::desktop {
namespace {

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
  EXPECT_EQ(manager().serving_state(), first_state);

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
// same previous state, so the host serves the last save and keeps what the
// first run had (its paired device).
TEST_F(HostManagerConcurrencyTest, AChangeDuringAPendingRestartServesTheLastSave) {
  const auto a = host_.share("A");
  const auto b = host_.share("B");
  const auto c = host_.share("C");
  const HostStatus first = start(settings({a}));
  const std::string token = host_.pair(a.id, first.pin, "Phone");
  const auto first_state = manager().serving_state();

  gate_.close();
  const auto with_b = settings({a, b});
  host_.save(with_b);
  manager().restart_if_running(with_b);
  ASSERT_TRUE(gate_.holding(1));
  EXPECT_EQ(manager().serving_state(), first_state);

  const auto with_c = settings({a, c});
  host_.save(with_c);
  manager().restart_if_running(with_c);
  ASSERT_TRUE(gate_.holding(2));
  EXPECT_EQ(manager().serving_state(), first_state);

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
  std::atomic<bool> done{false};
  std::atomic<int> running_seen{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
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
  done = true;
  readers.clear();
  EXPECT_GT(running_seen.load(), 0);
  EXPECT_TRUE(host_.serving());
}

}  // namespace
}  // namespace quillet::desktop
