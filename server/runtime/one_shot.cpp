#include "server/runtime/one_shot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quillet::server::runtime {

// A channel of one slot on the waiter's executor: safe to send to from any
// thread, and the wake-up runs where the waiter runs. It lives in the
// waiting coroutine's frame.
struct OneShot::Waiter {
  Waiter(const asio::any_io_executor& executor, OneShot& event) : channel(executor, 1), event(event) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  OneShot& event;
};

// The waiters of one execution context, whatever events they wait for.
// When the context shuts down, this service (made after the channels'
// service, so shut down before it) takes them off their events, and only
// then are their coroutines abandoned: no firing thread reaches a channel
// of a context that is going away. Lock order: this service, then an event.
class OneShot::Waiters : public asio::execution_context::service {
 public:
  using key_type = Waiters;
  static inline asio::execution_context::id id;

  explicit Waiters(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(&waiter);
  }

  void remove(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, &waiter);
    waiter.event.unlist(waiter);
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (Waiter* waiter : waiters_) waiter->event.unlist(*waiter);
    waiters_.clear();
  }

  std::mutex mutex_;
  std::vector<Waiter*> waiters_;
};

// A waiter on its event and in its context's service for as long as its
// coroutine waits: from before the wait until the frame resumes or is
// destroyed.
class OneShot::Listing {
 public:
  Listing(Waiter& waiter, Waiters& context_waiters) : waiter_(waiter), context_waiters_(context_waiters) {
    context_waiters_.add(waiter_);
    listed_ = waiter_.event.list(waiter_);
  }
  ~Listing() { context_waiters_.remove(waiter_); }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // False when the event had fired already: nothing is to come.
  bool listed() const { return listed_; }

 private:
  Waiter& waiter_;
  Waiters& context_waiters_;
  bool listed_ = false;
};

OneShot::OneShot() = default;
OneShot::~OneShot() = default;

void OneShot::fire() {
  std::lock_guard lock(mutex_);
  if (fired_) return;
  fired_ = true;
  // Sent while the lock is held: a waiter leaves only under it, so each one
  // here still has its channel. A send only queues the wake-up.
  for (Waiter* waiter : waiters_) waiter->channel.try_send(boost::system::error_code());
  waiters_.clear();
}

bool OneShot::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool OneShot::list(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (fired_) return false;
  waiters_.push_back(&waiter);
  return true;
}

void OneShot::unlist(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, &waiter);
}

asio::awaitable<bool> OneShot::wait() {
  if (fired()) co_return true;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The channel is made first: its constructor makes the context's channel
  // service, so the Waiters service that use_service makes next is newer.
  // A context shuts its services down newest first, so Waiters takes every
  // waiter off its event before any channel's wait is abandoned. Made the
  // other way round (on a context that had no channel yet), the channels
  // would shut down first, and a thread firing the event could send into
  // a channel while its service is destroying the wait, and the frame,
  // behind it.
  Waiter waiter(executor, *this);
  Listing listing(waiter, asio::use_service<Waiters>(asio::query(executor, asio::execution::context)));
  if (!listing.listed()) co_return true;
  co_await waiter.channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return fired();
}

}  // namespace quillet::server::runtime
