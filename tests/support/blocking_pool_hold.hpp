#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "server/runtime/blocking.hpp"

// The process-wide blocking pool in a state a test chooses: every thread
// busy with a task of the test's, so that file work put on the pool
// meanwhile (an upload's write) waits its turn, for as long as the test
// needs; and, after, the pool back to idle with every earlier task ended.
namespace quillet::test_support {

// Every thread of the pool held from construction (which returns once they
// all hold) until release() or destruction.
class BlockingPoolHold {
 public:
  BlockingPoolHold() {
    const auto threads = server::runtime::blocking_pool_size();
    // Shared with the tasks: the last count_down may still be returning
    // when this hold is long gone.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    const std::shared_future<void> released = release_.get_future().share();
    for (std::size_t i = 0; i < threads; ++i) {
      server::runtime::start_blocking([started, released] {
        started->count_down();
        released.wait();
      });
    }
    started->wait();
  }
  ~BlockingPoolHold() { release(); }
  BlockingPoolHold(const BlockingPoolHold&) = delete;
  BlockingPoolHold& operator=(const BlockingPoolHold&) = delete;

  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Returns once every task put on the pool before the call has ended and
// told its end: each thread takes one task of a latch that needs them all,
// which it can only do once it is done with what it ran before.
inline void wait_until_blocking_pool_idle() {
  std::latch every_thread(static_cast<std::ptrdiff_t>(server::runtime::blocking_pool_size()));
  std::vector<server::runtime::StartedTask<void>> through;
  for (std::size_t i = 0; i < server::runtime::blocking_pool_size(); ++i) {
    through.push_back(server::runtime::start_blocking([&every_thread] { every_thread.arrive_and_wait(); }));
  }
  boost::asio::io_context io;
  for (auto& task : through) boost::asio::co_spawn(io, task.result(), boost::asio::detached);
  io.run();
}

}  // namespace quillet::test_support
