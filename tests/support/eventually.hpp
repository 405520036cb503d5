#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace quillet::test_support {

// How long a test waits for what must come: a state another thread reaches,
// an event a peer reports, the end of a process. It bounds the wait of a
// fault (something that never comes), never the speed, so it is far beyond
// what the slowest tier takes on a loaded machine (a sanitizer build with
// other tiers beside it); a passing test never spends it.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Asks `condition` every 10 ms until it holds (true) or `limit` has passed
// (false). For states that other threads reach on their own time; a test
// bounds the wait, never the speed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What a watch of a bounded queue saw: one that a task fills, waiting for
// room once it is full, and a writer drains that a peer which reads nothing
// holds up.
struct QueueWatch {
  bool at_rest = false;  // it stood still above half its bound
  std::size_t most = 0;  // the largest size it had on the way
};

// Asks `size` every millisecond until it has stood still for `still` above
// half of `bound`, or `limit` has passed. At rest, the writer is stuck on a
// full socket and the task waits for room; the task is given room back only
// once half the queue is free, so the size it rests at is any above half,
// not the bound itself: the writer may take a frame or two more before the
// socket is full.
inline QueueWatch watch_queue(const std::function<std::size_t()>& size, std::size_t bound,
                              std::chrono::milliseconds still = std::chrono::milliseconds(300),
                              std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  QueueWatch watch;
  std::size_t last = size();
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t now_size = size();
    const auto now = std::chrono::steady_clock::now();
    if (now_size > watch.most) watch.most = now_size;
    if (now_size != last) {
      last = now_size;
      since = now;
    } else if (now_size > bound / 2 && now - since >= still) {
      watch.at_rest = true;
      return watch;
    }
    if (now >= until) return watch;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quillet::test_support
