#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillet::test_support {

// Asks `condition` every 10 ms until it holds (true) or `limit` has passed
// (false). For states that other threads reach on their own time; a test
// bounds the wait, never the speed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillet::test_support
