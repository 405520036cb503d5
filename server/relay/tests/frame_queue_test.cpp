/*
 * Exercises the frame queue with coroutines spread over several threads: order and end of stream,
 * senders blocked on a full queue, and a receiver blocked on an empty one. Each test spawns its
 * coroutines first and then drives them with run_for, which returns once they have all finished or
 * the limit has passed. Results are checked after that, when no thread is running the coroutines
 * any more.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/relay/frame_queue.hpp"
#include "tests/support/eventually.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` on a few threads until its work is done, or fails the test after `limit`.
void run_for(asio::io_context& io, std::chrono::milliseconds limit = test_support::kWaitLimit) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(io.stopped()) << "tasks still waiting";
  // After a timeout the threads may still be inside run(); without this stop the joins below could
  // wait forever.
  io.stop();
  for (auto& thread : threads) thread.join();
}

TEST(FrameQueue, KeepsOrderAndEndsWhenTheLastSenderIsGone) {
  asio::io_context io;
  auto [queue, sender] = FrameQueue::create(2);
  std::vector<std::uint32_t> received;
  asio::co_spawn(
      io,
      [queue = queue, &received]() -> asio::awaitable<void> {
        while (auto frame = co_await queue->pop()) received.push_back(frame->request_id);
      },
      asio::detached);
  // Two senders of ten frames each, through a queue of two.
  for (std::uint32_t base : {100u, 200u}) {
    // Each task owns its copy of the sender, so a copy goes away when its task ends.
    asio::co_spawn(
        io,
        [copy = FrameQueue::Sender(sender), base]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(co_await copy.push(FrameKind::ResponseBody, base + i, "x"));
        },
        asio::detached);
  }
  { auto last = std::move(sender); }
  // The block above has destroyed the test's own sender. Were it still alive, pop() would keep
  // waiting after the twentieth frame and the run would reach its limit.
  run_for(io);
  ASSERT_EQ(received.size(), 20u);
  std::vector<std::uint32_t> first, second;
  // The two senders may interleave in any way, so order is checked per sender: ids 100 to 109 go
  // to one list, 200 to 209 to the other.
  for (auto id : received) (id < 200 ? first : second).push_back(id);
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(first[i], 100 + i);
    EXPECT_EQ(second[i], 200 + i);
  }
}

TEST(FrameQueue, SendersWaitForRoomAndClosingWakesThemAll) {
  asio::io_context io;
  auto [queue, sender] = FrameQueue::create(3);
  std::atomic<int> pushed{0};
  std::atomic<int> refused{0};
  for (int task = 0; task < 5; ++task) {
    asio::co_spawn(
        io,
        [copy = FrameQueue::Sender(sender), &pushed, &refused]() -> asio::awaitable<void> {
          for (int i = 0; i < 4; ++i) {
            if (!co_await copy.push(FrameKind::ResponseBody, 1, "x")) {
              ++refused;
              co_return;
            }
            ++pushed;
          }
        },
        asio::detached);
  }
  // Runs on a thread of its own and starts before run_for, which cannot return while the senders
  // still wait.
  std::thread closer([&, queue = queue] {
    // Nobody takes frames: the senders fill the queue, then wait.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitLimit;
    while (queue->size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Gives a fourth push time to slip through if the bound did not hold, and lets the counter,
    // raised only after a push returns, catch up with the queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(pushed.load(), 3);
    queue->close_receiver();
  });
  run_for(io);
  closer.join();
  // Only three pushes fit and a task needs four to finish, so however the three are shared out,
  // each of the five tasks ends on one refusal.
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(queue->size(), 0u);  // dropped at the close
  EXPECT_TRUE(sender.receiver_closed().fired());
}

TEST(FrameQueue, ClosingWakesAWaitingReceiver) {
  asio::io_context io;
  auto [queue, sender] = FrameQueue::create(4);
  bool ended = false;
  asio::co_spawn(
      io,
      [queue = queue, &ended]() -> asio::awaitable<void> {
        // The test's sender is still alive here, so the empty result comes from the close and not
        // from running out of senders.
        EXPECT_FALSE(co_await queue->pop());
        ended = true;
      },
      asio::detached);
  std::thread closer([queue = queue] {
    std::this_thread::sleep_for(50ms);
    queue->close_receiver();
  });
  run_for(io);
  closer.join();
  EXPECT_TRUE(ended);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
