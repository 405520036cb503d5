#include "server/runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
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

}  // namespace
}  // namespace quillet::server::runtime
