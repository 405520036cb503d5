#include "server/runtime/one_shot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quillet::server::runtime {

// A channel of one slot on the waiter's executor: safe to send to from any
// thread, and the wake-up runs where the waiter runs.
struct OneShot::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

OneShot::OneShot() = default;
OneShot::~OneShot() = default;

void OneShot::fire() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (const auto& waiter : waiters) waiter->channel.try_send(boost::system::error_code());
}

bool OneShot::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

asio::awaitable<bool> OneShot::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (fired_) co_return true;
    waiters_.push_back(waiter);
  }
  co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  std::erase(waiters_, waiter);
  co_return fired_;
}

}  // namespace quillet::server::runtime
