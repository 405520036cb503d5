#include "server/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillet::server::runtime {
namespace {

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

// A started task runs while its starter goes on (here the task waits for
// the starter, which would never come were the task run first); by the
// time its result is seen, what the task owned is let go; a task that
// throws is a failure.
TEST(Blocking, AStartedTaskRunsWhileItsStarterGoesOn) {
  asio::io_context io;
  auto owned = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = owned;
  std::atomic<bool> starter_went_on{false};
  auto run = [&]() -> asio::awaitable<void> {
    auto task = [owned = std::move(owned), &starter_went_on] {
      for (int i = 0; i < 5000 && !starter_went_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return starter_went_on ? *owned : -1;
    };
    auto started = start_blocking(std::move(task));
    starter_went_on = true;
    const auto result = co_await started.result();
    EXPECT_EQ(result, BlockingResult<int>(7));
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

}  // namespace
}  // namespace quillet::server::runtime
