#include "server/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/blocking_pool_hold.hpp"

namespace quillet::server::runtime {
namespace {
namespace QUILLET_SOURCE_ID {

// The most a test waits for a thing that should happen at once.
constexpr auto kBound = std::chrono::seconds(20);

struct Seen {
  std::atomic<bool> task_on_pool{false};
  std::atomic<bool> task_on_strand{true};
  std::atomic<bool> resumed_on_strand{false};
};

asio::awaitable<BlockingResult<std::string>> hop(asio::strand<asio::io_context::executor_type> strand,
                                                 Seen& seen) {
  auto task = [&seen, strand] {
    seen.task_on_pool = blocking_pool().get_executor().running_in_this_thread();
    seen.task_on_strand = strand.running_in_this_thread();
    return std::string("done");
  };
  auto result = co_await run_blocking(std::move(task));
  seen.resumed_on_strand = strand.running_in_this_thread();
  co_return result;
}

// Served by two threads, a coroutine on a strand must come back to that
// strand, never to whichever thread the pool used.
TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Seen seen;
  auto done = asio::co_spawn(strand, hop(strand, seen), asio::use_future);
  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  const auto result = done.get();
  first.join();
  second.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "done");
  EXPECT_TRUE(seen.task_on_pool);
  EXPECT_FALSE(seen.task_on_strand);
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(Blocking, AThrowingTaskIsAFailureNotAnException) {
  asio::io_context io;
  auto failed = asio::co_spawn(io, run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }),
                               asio::use_future);
  auto nothing = asio::co_spawn(io, run_blocking([] {}), asio::use_future);
  io.run();
  const auto result = failed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "background task failed");
  EXPECT_TRUE(nothing.get().has_value());
}

// A started task runs while its starter goes on. Two handshakes pin that
// down: the task tells that it began and then waits for its starter to go
// on; the starter waits for "began" before it awaits the result, and only
// then goes on. A task held back until its result is awaited never tells
// "began" in time; a start_blocking that waits until its task has ended
// never lets the starter go on while the task waits for it. By the time
// its result is seen, what the task owned is let go; a task that throws is
// a failure.
TEST(Blocking, AStartedTaskRunsWhileItsStarterGoesOn) {
  asio::io_context io;
  auto owned = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = owned;
  std::promise<void> began;
  std::future<void> began_seen = began.get_future();
  std::promise<void> went_on;
  std::future<void> went_on_seen = went_on.get_future();
  auto run = [&]() -> asio::awaitable<void> {
    auto task = [owned = std::move(owned), began = std::move(began), went_on_seen = std::move(went_on_seen)]() mutable {
      began.set_value();
      const bool starter_went_on = went_on_seen.wait_for(kBound) == std::future_status::ready;
      return starter_went_on ? *owned : -1;
    };
    auto started = start_blocking(std::move(task));
    EXPECT_EQ(began_seen.wait_for(kBound), std::future_status::ready) << "the task did not start before its await";
    went_on.set_value();
    const auto result = co_await started.result();
    EXPECT_EQ(result, BlockingResult<int>(7)) << "-1: the starter was held until its task had ended";
    EXPECT_TRUE(watched.expired());

    auto throwing = [] () -> int { throw std::runtime_error("disk on fire"); };
    auto failing = start_blocking(std::move(throwing));
    const auto failed = co_await failing.result();
    EXPECT_EQ(failed, BlockingResult<int>(std::unexpected(BlockingTaskFailed{})));
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
}

// Tasks that end after the io_context their awaiting coroutines ran on is
// gone (a host stopped while its upload's writes run) reach nothing of it.
// The pool is held until the context is destroyed with the coroutines
// still waiting; under AddressSanitizer a task whose end touched the
// context or its channels fails here.
TEST(Blocking, TasksThatEndAfterTheirContextIsGoneReachNothingOfIt) {
  constexpr int kWaiters = 8;
  std::optional<test_support::BlockingPoolHold> hold(std::in_place);
  {
    asio::io_context io;
    int waiting = 0;
    auto awaiting = [&]() -> asio::awaitable<void> {
      auto started = start_blocking([] { return 1; });
      auto at_once = [] {};
      ++waiting;
      // Both kinds of await: a task run at once, then one started before.
      co_await run_blocking(std::move(at_once));
      co_await started.result();
      ADD_FAILURE() << "resumed although the pool was held";
    };
    for (int i = 0; i < kWaiters; ++i) asio::co_spawn(io, awaiting(), asio::detached);
    // Each coroutine is suspended in its first await once it counted.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (waiting < kWaiters && std::chrono::steady_clock::now() < until) io.poll();
    ASSERT_EQ(waiting, kWaiters);
  }
  hold.reset();
  test_support::wait_until_blocking_pool_idle();
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::runtime
