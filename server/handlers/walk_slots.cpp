#include "server/handlers/walk_slots.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quillet::server::handlers {

WalkSlots::Held::~Held() {
  if (slots_) slots_->release(key_);
}

std::shared_ptr<WalkSlots> WalkSlots::create(std::size_t per_key) {
  return std::shared_ptr<WalkSlots>(new WalkSlots(per_key == 0 ? 1 : per_key));
}

asio::awaitable<WalkSlots::Held> WalkSlots::acquire(std::string key) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    Key& slots = keys_[key];
    if (slots.busy < per_key_) {
      ++slots.busy;
      co_return Held(shared_from_this(), std::move(key));
    }
    waiter = std::make_shared<Waiter>(executor);
    slots.waiting.push_back(waiter);
  }
  // Leaves the queue, or gives the slot back, should this walk go away
  // before it ran (its coroutine destroyed while it waits, which may be
  // when its io_context goes, after the slots' last other owner): the
  // waiting walk keeps the slots alive for that.
  struct Unwait {
    std::shared_ptr<WalkSlots> slots;
    const std::string& key;
    const std::shared_ptr<Waiter>& waiter;
    bool done = false;
    ~Unwait() {
      if (!done) slots->forget(key, waiter);
    }
  } unwait{shared_from_this(), key, waiter};
  co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  unwait.done = true;
  co_return Held(shared_from_this(), std::move(key));
}

void WalkSlots::release(const std::string& key) {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mutex_);
    const auto found = keys_.find(key);
    if (found == keys_.end()) return;
    Key& slots = found->second;
    if (slots.waiting.empty()) {
      if (--slots.busy == 0) keys_.erase(found);
      return;
    }
    // The slot passes to the first waiter; the count stays.
    next = std::move(slots.waiting.front());
    slots.waiting.pop_front();
    next->handed = true;
  }
  // Expired rather than cancelled, so that a wait begun only after this
  // runs ends at once as well.
  asio::post(next->wake.get_executor(), [next] { next->wake.expires_at(asio::steady_timer::time_point::min()); });
}

void WalkSlots::forget(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  bool handed = false;
  {
    const std::lock_guard lock(mutex_);
    handed = waiter->handed;
    if (!handed) {
      const auto found = keys_.find(key);
      if (found != keys_.end()) std::erase(found->second.waiting, waiter);
    }
  }
  if (handed) release(key);
}

}  // namespace quillet::server::handlers
