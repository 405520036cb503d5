#pragma once

#include <mutex>
#include <vector>

#include "server/runtime/asio.hpp"

namespace quillet::server::runtime {

// An event that happens once and then stays happened. Any thread may fire
// it; coroutines on any executor may wait for it.
//
// A firing thread touches a waiter only while that waiter's coroutine
// still waits: a waiter leaves the event when its coroutine resumes, when
// its frame is destroyed, or when its io_context begins to shut down,
// whichever comes first. So an event may be fired from the blocking pool
// after the context its waiter ran on is gone (a host stopped while a
// write of its upload runs).
//
// The event itself must outlive every frame that waits for it: a waiter
// holds a reference to it and takes itself off it when its frame resumes
// or is destroyed, so the owner keeps the event (as a StartedTask's shared
// state does) until no coroutine can be waiting for it any more.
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
  class Listing;
  class Waiters;
  // Adds a waiter unless fired already (false then); takes one off.
  bool list(Waiter& waiter);
  void unlist(Waiter& waiter);

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<Waiter*> waiters_;  // each owned by its waiting coroutine's frame
};

}  // namespace quillet::server::runtime
