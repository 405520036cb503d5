#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/background_threads.hpp"

// Threads for jobs that spend their time waiting on something outside this
// program (another host, the pairing service, the Secret Service, the mDNS
// browse), so that they never hold a thread of the command pool, where the
// owner's commands run. A job gets a thread of its own at once while fewer
// than `limit` run; beyond that it waits its turn.
namespace quillet::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drops the jobs still waiting (unrun) and waits for the running ones.
  ~BlockingPool();

  void post(std::move_only_function<void()> job);

 private:
  // Runs `job`, then the waiting jobs until none is left.
  void run(std::move_only_function<void()> job);

  const std::size_t limit_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> waiting_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // Last, so that its threads end before the members they use.
  BackgroundThreads threads_;
};

}  // namespace quillet::desktop
