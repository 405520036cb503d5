#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/runtime/asio.hpp"

// A bound on the walks of one share's tree that run at once. A walk blocks a
// thread of the blocking pool for as long as the tree is large: without the
// bound, a few lists of one huge share would take every thread of the pool
// and hold up every other share's downloads and uploads.
namespace quillet::server::handlers {

class WalkSlots : public std::enable_shared_from_this<WalkSlots> {
 public:
  // A slot held for one walk; dropping it hands the slot to the next walk
  // of the share that waits, in the order they came.
  class Held {
   public:
    Held() = default;
    Held(std::shared_ptr<WalkSlots> slots, std::string key) : slots_(std::move(slots)), key_(std::move(key)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    ~Held();

   private:
    std::shared_ptr<WalkSlots> slots_;
    std::string key_;
  };

  // At most `per_key` holders of one key at a time.
  static std::shared_ptr<WalkSlots> create(std::size_t per_key);

  // Waits, when needed, until a slot for `key` is free, and holds it.
  asio::awaitable<Held> acquire(std::string key);

 private:
  explicit WalkSlots(std::size_t per_key) : per_key_(per_key) {}

  // One walk waiting for a slot: woken on its own executor by a timer that
  // is cancelled once the slot is its own.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool handed = false;  // under mutex_
  };
  struct Key {
    std::size_t busy = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

  void release(const std::string& key);
  void forget(const std::string& key, const std::shared_ptr<Waiter>& waiter);

  const std::size_t per_key_;
  std::mutex mutex_;
  // Only keys with a walk running or waiting are kept.
  std::unordered_map<std::string, Key> keys_;
};

}  // namespace quillet::server::handlers
