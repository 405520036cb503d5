/*
 * Exercises a per-share fan-out of activity messages, first by direct polling and then through
 * coroutines. A message travels from send() to the receivers subscribed to its share at that
 * moment, and a reader gets it back or gets an error saying it lagged or the channel closed.
 * try_recv() wraps this twice: the outer optional is empty when nothing is there yet, the inner
 * result holds the message or the error. The waiting tests run the coroutine on a thread of its
 * own, or drive the io_context by hand where the receives must be known to wait before the send.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "server/activity_broadcast.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The number becomes the event's detail and the other event fields are fixed, so two messages
// compare equal just when number and share match.
ActivityMessage message(int n, std::string share = "s1") {
  return ActivityMessage{std::move(share), ActivityEvent{"t", "upload", "dev", "Share", std::to_string(n)}};
}

// Runs an io_context on a thread of its own until destroyed.
class RuntimeThread {
 public:
  // The work guard comes before the thread: run() returns at once on a context without work, and a
  // coroutine spawned later would then not run.
  RuntimeThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~RuntimeThread() {
    // stop() makes run() return even if a coroutine is still suspended, so the join cannot hang on
    // a failed test.
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  // Declared first because the guard and the thread use it while they are constructed; it is also
  // destroyed last.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Of 100 unread messages the channel keeps 64, numbers 36 to 99, so the receiver is told that 36
// were lost.
TEST(ActivityBroadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe("s1");
  for (int i = 0; i < 100; ++i) broadcast.send(message(i));

  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
  // The loss takes the place of a message in the reading order: it is reported once, ahead of the
  // oldest survivor.
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), (RecvError{RecvError::Kind::Lagged, 36}));
  for (int i = 36; i < 100; ++i) {
    auto next = receiver.try_recv();
    ASSERT_TRUE(next && next->has_value()) << i;
    EXPECT_EQ((*next)->event.detail, std::to_string(i));
  }
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST(ActivityBroadcast, MessagesWithoutReceiversAreDroppedNotQueued) {
  ActivityBroadcast broadcast;
  for (int i = 0; i < 5; ++i) broadcast.send(message(i));
  auto receiver = broadcast.subscribe("s1");
  EXPECT_FALSE(receiver.try_recv().has_value());
  broadcast.send(message(5));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, message(5));
  { auto gone = std::move(receiver); }
  // Its share has a channel now, but nobody listens to it.
  broadcast.send(message(6));
  // This receiver joins after message 6 was sent to an empty channel, so it must find nothing.
  auto later = broadcast.subscribe("s1");
  EXPECT_FALSE(later.try_recv().has_value());
}

TEST(ActivityBroadcast, ReceiversOfOneShareNeverSeeAnotherSharesMessages) {
  ActivityBroadcast broadcast;
  auto busy = broadcast.subscribe("busy");
  auto quiet = broadcast.subscribe("quiet");
  // Enough to overrun one channel: the busy share's own receiver lags, the
  // quiet share's channel holds none of them, so nothing of them can wake
  // or overrun its receiver.
  for (int i = 0; i < 100; ++i) broadcast.send(message(i, "busy"));
  broadcast.send(message(100, "quiet"));

  // Comparing the whole optional rules out both an empty channel and a lag report, which reading
  // just the value would not tell apart.
  EXPECT_EQ(quiet.try_recv(), std::optional<RecvResult>(message(100, "quiet")));
  EXPECT_FALSE(quiet.try_recv().has_value());
  EXPECT_EQ(busy.try_recv(),
            std::optional<RecvResult>(std::unexpected(RecvError{RecvError::Kind::Lagged, 36})));
  EXPECT_EQ(busy.try_recv(), std::optional<RecvResult>(message(36, "busy")));
  EXPECT_EQ(broadcast.receiver_count(), 2u);
}

TEST(ActivityBroadcast, OneSendWakesEveryWaitingReceiverOfItsShareOnly) {
  ActivityBroadcast broadcast;
  constexpr int kWaiting = 500;
  std::vector<ActivityReceiver> receivers;
  for (int i = 0; i < kWaiting; ++i) receivers.push_back(broadcast.subscribe("s1"));
  auto other = broadcast.subscribe("s2");
  asio::io_context context;
  std::atomic<int> woken = 0;
  std::optional<RecvResult> other_result;
  // The coroutines refer to the vector's elements, so the vector must not grow once the first one
  // is spawned.
  for (auto& receiver : receivers) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto result = co_await receiver.recv();
          if (result && *result == message(1)) ++woken;
        },
        asio::detached);
  }
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { other_result = co_await other.recv(); }, asio::detached);
  // Every receive is waiting before the send.
  while (context.poll() > 0) {
  }
  // poll() returned 0, so no coroutine has a step left to run and the receives are suspended.
  broadcast.send(message(1));
  // The waking happens on the broadcast's thread, which posts to the context.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The deadline turns a lost wake-up into a failed count instead of a hang.
  while (woken < kWaiting && std::chrono::steady_clock::now() < until) {
    context.run_for(10ms);
    // A context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    context.restart();
  }
  EXPECT_EQ(woken, kWaiting);
  EXPECT_FALSE(other_result.has_value());
  // Closing ends the last waiting receive, so its coroutine finishes while the locals it refers to
  // still exist.
  other.close();
  context.run_for(1s);
  ASSERT_TRUE(other_result.has_value());
  EXPECT_EQ(other_result->error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, EveryReceiverGetsEveryMessage) {
  ActivityBroadcast broadcast;
  auto a = broadcast.subscribe("s1");
  broadcast.send(message(1));
  auto b = broadcast.subscribe("s1");  // sees only what comes after it
  broadcast.send(message(2));
  EXPECT_EQ(a.try_recv()->value(), message(1));
  EXPECT_EQ(a.try_recv()->value(), message(2));
  EXPECT_EQ(b.try_recv()->value(), message(2));
  EXPECT_EQ(broadcast.receiver_count(), 2u);
  { auto moved = std::move(a); }
  EXPECT_EQ(broadcast.receiver_count(), 1u);
}

// Messages already queued outlive the broadcast; the receiver reads them first and sees Closed
// after that.
TEST(ActivityBroadcast, ReleasedBroadcastClosesAfterTheReceiverDrains) {
  std::optional<ActivityBroadcast> broadcast(std::in_place);
  auto receiver = broadcast->subscribe("s1");
  broadcast->send(message(1));
  broadcast.reset();
  EXPECT_EQ(receiver.try_recv()->value(), message(1));
  EXPECT_EQ(receiver.try_recv()->error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, AwaitingReceiverWakesForSendsFromAnotherThread) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe("s1");
  // Declared after the broadcast and the receiver, so its thread is joined before they are
  // destroyed.
  RuntimeThread runtime;
  std::promise<void> waiting;
  auto done = asio::co_spawn(
      runtime.context(),
      [&]() -> asio::awaitable<std::vector<RecvResult>> {
        std::vector<RecvResult> results;
        // Signals that the coroutine has started, not that it is suspended in recv(); the sleep
        // before each send covers that gap.
        waiting.set_value();
        for (int i = 0; i < 3; ++i) results.push_back(co_await receiver.recv());
        co_return results;
      },
      asio::use_future);
  waiting.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);  // let the receiver go back to waiting
    broadcast.send(message(i));
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto results = done.get();
  ASSERT_EQ(results.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], RecvResult(message(i)));
}

TEST(ActivityBroadcast, ReleasingTheBroadcastEndsAWaitingReceive) {
  std::optional<ActivityBroadcast> broadcast(std::in_place);
  auto receiver = broadcast->subscribe("s1");
  RuntimeThread runtime;
  std::promise<void> waiting;
  auto done = asio::co_spawn(
      runtime.context(),
      [&]() -> asio::awaitable<RecvResult> {
        waiting.set_value();
        co_return co_await receiver.recv();
      },
      asio::use_future);
  waiting.get_future().wait();
  std::this_thread::sleep_for(20ms);
  // Destroys the broadcast while the receive is suspended, which must complete it with Closed
  // rather than leave it waiting.
  broadcast.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, CloseFromAnotherThreadEndsTheReceiver) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe("s1");
  RuntimeThread runtime;
  std::promise<void> waiting;
  auto done = asio::co_spawn(
      runtime.context(),
      [&]() -> asio::awaitable<RecvResult> {
        waiting.set_value();
        co_return co_await receiver.recv();
      },
      asio::use_future);
  waiting.get_future().wait();
  std::this_thread::sleep_for(20ms);
  receiver.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().error().kind, RecvError::Kind::Closed);
  // The broadcast is still alive here, yet a closed receiver takes no new message and keeps
  // answering Closed.
  broadcast.send(message(1));
  EXPECT_EQ(receiver.try_recv()->error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, ReceiveLosingARaceAgainstATimerIsCancelledAndLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe("s1");
  asio::io_context context;
  auto done = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::pair<std::size_t, RecvResult>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        // The operator waits for one side and cancels the other; the result's index is 0 for the
        // receive and 1 for the timer.
        auto first = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
        // Sent while nobody waits: it must still be delivered next.
        broadcast.send(message(7));
        co_return std::pair{first.index(), co_await receiver.recv()};
      },
      asio::use_future);
  context.run();
  auto [winner, next] = done.get();
  EXPECT_EQ(winner, 1u);  // the timer
  EXPECT_EQ(next, RecvResult(message(7)));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
