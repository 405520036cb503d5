#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "server/activity_broadcast.hpp"

namespace quillet::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ActivityMessage message(int n, std::string share = "s1") {
  return ActivityMessage{std::move(share), ActivityEvent{"t", "upload", "dev", "Share", std::to_string(n)}};
}

// Runs an io_context on a thread of its own until destroyed.
class RuntimeThread {
 public:
  RuntimeThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~RuntimeThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(ActivityBroadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe();
  for (int i = 0; i < 100; ++i) broadcast.send(message(i));

  auto first = receiver.try_recv();
  ASSERT_TRUE(first.has_value());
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
  auto receiver = broadcast.subscribe();
  EXPECT_FALSE(receiver.try_recv().has_value());
  broadcast.send(message(5, "s2"));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, message(5, "s2"));
}

TEST(ActivityBroadcast, EveryReceiverGetsEveryMessage) {
  ActivityBroadcast broadcast;
  auto a = broadcast.subscribe();
  broadcast.send(message(1));
  auto b = broadcast.subscribe();  // sees only what comes after it
  broadcast.send(message(2));
  EXPECT_EQ(a.try_recv()->value(), message(1));
  EXPECT_EQ(a.try_recv()->value(), message(2));
  EXPECT_EQ(b.try_recv()->value(), message(2));
  EXPECT_EQ(broadcast.receiver_count(), 2u);
  { auto moved = std::move(a); }
  EXPECT_EQ(broadcast.receiver_count(), 1u);
}

TEST(ActivityBroadcast, ReleasedBroadcastClosesAfterTheReceiverDrains) {
  std::optional<ActivityBroadcast> broadcast(std::in_place);
  auto receiver = broadcast->subscribe();
  broadcast->send(message(1));
  broadcast.reset();
  EXPECT_EQ(receiver.try_recv()->value(), message(1));
  EXPECT_EQ(receiver.try_recv()->error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, AwaitingReceiverWakesForSendsFromAnotherThread) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe();
  RuntimeThread runtime;
  std::promise<void> waiting;
  auto done = asio::co_spawn(
      runtime.context(),
      [&]() -> asio::awaitable<std::vector<RecvResult>> {
        std::vector<RecvResult> results;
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
  auto receiver = broadcast->subscribe();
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
  broadcast.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, CloseFromAnotherThreadEndsTheReceiver) {
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe();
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
  broadcast.send(message(1));
  EXPECT_EQ(receiver.try_recv()->error().kind, RecvError::Kind::Closed);
}

TEST(ActivityBroadcast, ReceiveLosingARaceAgainstATimerIsCancelledAndLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  ActivityBroadcast broadcast;
  auto receiver = broadcast.subscribe();
  asio::io_context context;
  auto done = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<std::pair<std::size_t, RecvResult>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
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

}  // namespace
}  // namespace quillet::server
