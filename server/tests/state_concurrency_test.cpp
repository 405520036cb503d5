/*
 * Races threads against one shared state object and checks the books once they have all been
 * joined. The approval test sends two threads at a single pairing code, round after round. The
 * mixed test runs recording, approving, revoking and persisting side by side, then compares the
 * live state with what the database holds. The last test drives a broadcast from plain threads
 * while a coroutine counts on its own io_context, and shuts down in a fixed order: senders,
 * broadcast, runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/server_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/server_facts.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

namespace asio = boost::asio;
using test_support::make_info;
using test_support::make_share;
using test_support::kPeer;
using test_support::TempDir;

std::shared_ptr<ServerState> make_state() {
  return ServerState::create(make_info(), {make_share("a", "Alpha"), make_share("b", "Beta")});
}

TEST(StateConcurrency, TwoApprovalsOfOneCodeMakeOneClient) {
  // One round may happen to run the two threads one after the other, so the race is repeated fifty
  // times, each on a fresh state.
  for (int round = 0; round < 50; ++round) {
    auto state = make_state();
    const auto ticket = *state->request_pairing("a", "Tablet", "", kPeer);
    std::barrier start(2);
    std::atomic<int> approved{0};
    auto approve = [&] {
      // Neither thread goes on until both have arrived, so the later start of the second thread
      // cannot hand the first an easy win.
      start.arrive_and_wait();
      if (state->approve_request(ticket.code, "")) ++approved;
    };
    std::thread first(approve);
    std::thread second(approve);
    first.join();
    second.join();
    ASSERT_EQ(approved.load(), 1) << "round " << round;
    ASSERT_EQ(state->clients().size(), 1u) << "round " << round;
    ASSERT_EQ(state->connected_devices(), 1u);
    const auto polled = state->poll_request("a", ticket.request_id);
    ASSERT_TRUE(polled && polled->token);
    EXPECT_TRUE(state->token_valid_for(*polled->token, "a"));
    // The losing approval must leave no trace in the log either.
    EXPECT_EQ(state->recent_activity().size(), 1u);
  }
}

TEST(StateConcurrency, RecordPersistApproveAndRevokeTogether) {
  TempDir temp;
  const auto db_path = temp.path() / "quillet-state.db";
  auto state = make_state();
  state->attach_store(db_path);
  auto receiver = state->activity_broadcast().subscribe("a");

  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) state->record_activity("upload", "Phone", i % 2 ? "a" : "b", "f");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (auto ticket = state->request_pairing("a", "Tablet", "", kPeer)) state->approve_request(ticket->code, "");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (auto session = state->start_pairing("b", kPeer))
        (void)state->confirm_pairing("b", *session, "123456", "Pc", "", kPeer);
      // Fires at i = 9, 19 and 29. The last falls in the final round, so this thread pairs nothing
      // with b after it.
      if (i % 10 == 9) state->revoke_share("b");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      state->persist();
      (void)state->devices();
      (void)state->pending_requests();
      (void)state->shares(Exposure::Tunnel);
      while (receiver.try_recv()) {
      }
    }
  });
  for (auto& thread : threads) thread.join();

  // The count never drifts from the clients, and the file ends with the
  // newest snapshot.
  EXPECT_EQ(state->connected_devices(), state->clients().size());
  // The persist thread may have finished while the others were still changing things, so its last
  // snapshot can be stale.
  state->persist();
  auto store = StateStore::open(db_path);
  ASSERT_TRUE(store);
  const auto stored = store->load();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->clients.size(), state->clients().size());
  const auto recent = state->recent_activity();
  ASSERT_EQ(stored->events.size(), recent.size());
  // Stored events run from oldest to newest and recent_activity from newest to oldest, so the two
  // ends compared here are the same event.
  EXPECT_EQ(stored->events.back(), recent.front());
}

TEST(StateConcurrency, BroadcastReceiverOnAnotherRuntimeAccountsForEveryMessage) {
  auto broadcast = std::make_unique<ActivityBroadcast>();
  auto receiver = broadcast->subscribe("s");
  asio::io_context context;
  auto counted = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::uint64_t> {
        std::uint64_t seen = 0;
        for (;;) {
          auto result = co_await receiver.recv();
          if (result) {
            ++seen;
          } else if (result.error().kind == RecvError::Kind::Lagged) {
            // Messages dropped for a slow receiver still count: 7,700 received and 300 reported as
            // missed make the full 8,000.
            seen += result.error().missed;
          } else {
            co_return seen;
          }
        }
      },
      asio::use_future);
  // run() returns once the coroutine has finished, since nothing else keeps the context busy.
  std::thread runtime([&] { context.run(); });

  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        broadcast->send(ActivityMessage{"s", ActivityEvent{"t", "upload", "d", "S", std::to_string(s)}});
      }
    });
  }
  for (auto& sender : senders) sender.join();
  broadcast.reset();  // closes the channel once the receiver has drained it
  runtime.join();
  EXPECT_EQ(counted.get(), static_cast<std::uint64_t>(kSenders * kPerSender));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
