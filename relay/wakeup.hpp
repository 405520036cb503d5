#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

// A wake-up call for one waiting coroutine. Any thread may notify; the
// coroutine that waits resumes on its own executor. A notification that
// comes while nobody waits is kept (one, however many came), so a waiter
// that checks its condition, then waits, never misses one; it must check
// again after waking.
//
// notify() resumes the waiter through the io_context like any handler;
// notify_here() defers it, so that a notifying thread that runs the
// io_context (the tunnel's reader handing pieces to a session) runs it
// itself once its own handler is done, instead of waking another thread
// for it, which costs more than the work handed over when there is one
// waiter to hand work to. Handing work to many is better spread.
namespace quillet::relay {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : executor_(executor) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() { wake(false); }
  void notify_here() { wake(true); }

  // Completes at a notification (at once when one is kept).
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            boost::asio::post(executor_, std::move(handler));
            return;
          }
          waiting_.emplace(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  void wake(bool here) {
    std::unique_lock lock(mutex_);
    if (!waiting_) {
      pending_ = true;
      return;
    }
    auto waiting = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    auto resume = [waiting = std::move(waiting)]() mutable { std::move(waiting)(); };
    if (here) {
      boost::asio::defer(executor_, std::move(resume));
    } else {
      boost::asio::post(executor_, std::move(resume));
    }
  }

  const boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool pending_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiting_;
};

}  // namespace quillet::relay
