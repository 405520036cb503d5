#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

// A wake-up call for one waiting coroutine. Any thread may notify; the
// coroutine that waits resumes on its own executor. A notification that
// comes while nobody waits is kept (one, however many came), so a waiter
// that checks its condition, then waits, never misses one; it must check
// again after waking.
namespace quillet::relay {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  void notify() { channel_.try_send(boost::system::error_code()); }
  // Completes at a notification, or when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quillet::relay
