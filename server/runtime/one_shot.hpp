#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "server/runtime/asio.hpp"

namespace quillet::server::runtime {

// An event that happens once and then stays happened. Any thread may fire
// it; coroutines on any executor may wait for it.
class OneShot {
 public:
  OneShot();
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  void fire();
  bool fired() const;
  // Completes when fired (at once when it already was) or when the waiting
  // coroutine is cancelled; answers whether it has fired.
  asio::awaitable<bool> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quillet::server::runtime
