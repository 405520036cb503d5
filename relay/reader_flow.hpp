#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>

#include "relay/wakeup.hpp"

// What holds one tunnel's reader back: the response bytes that its
// requests' clients have not taken yet, together, against the tunnel's
// budget, and the reader's wake-up. Exchanges count what they hold and
// give back; the reader waits here while its condition holds. Any thread
// may count or wake; the reader waits on its own executor.
namespace quillet::relay {

class ReaderFlow {
 public:
  ReaderFlow(const boost::asio::any_io_executor& reader_executor, std::size_t budget)
      : wakeup_(reader_executor), budget_(budget) {}
  ReaderFlow(const ReaderFlow&) = delete;
  ReaderFlow& operator=(const ReaderFlow&) = delete;

  void held(std::size_t bytes) { held_ += bytes; }
  // Bytes a client took, or that were dropped with its request.
  void released(std::size_t bytes) {
    held_ -= bytes;
    changed();
  }
  bool over_budget() const { return held_.load() > budget_; }

  // Something the reader's condition depends on has changed: a waiting
  // reader checks it again.
  void changed() {
    if (waiting_.load()) wakeup_.notify_here();
  }
  // Wakes the reader whether or not it waits (the tunnel is closing).
  void notify() { wakeup_.notify(); }

  // Returns once `must_wait()` is false, checking it again at every change.
  template <class Condition>
  boost::asio::awaitable<void> wait_while(Condition must_wait) {
    for (;;) {
      // Announced before the check, so a change made after the check wakes
      // the wait below (the wake-up keeps one notification).
      waiting_ = true;
      if (!must_wait()) break;
      co_await wakeup_.wait();
    }
    waiting_ = false;
  }

 private:
  Wakeup wakeup_;
  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace quillet::relay
