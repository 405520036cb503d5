#pragma once

#include <atomic>
#include <chrono>

#include "server/clock.hpp"

namespace quillet::test_support {

// 2025-03-01T09:15:02Z
inline std::chrono::system_clock::time_point fixed_moment() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1740820502));
}

// A server state's clock that moves only when told: starts at a given UTC
// moment; both clocks advance together.
class ManualClock final : public server::Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = fixed_moment())
      : utc_(start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point utc_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(utc_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  void advance(std::chrono::nanoseconds by) {
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> utc_;
  std::atomic<std::chrono::steady_clock::rep> steady_{0};
};

}  // namespace quillet::test_support
