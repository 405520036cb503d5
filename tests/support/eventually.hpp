#pragma once

#include <chrono>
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

}  // namespace quillet::test_support
