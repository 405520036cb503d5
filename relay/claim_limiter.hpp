#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/limits.hpp"

// Wrong pairing claims counted per client address: an address that has
// made `max_wrong` of them within a window is refused until its window has
// passed, so guessing codes takes more time than a session lives.
// Not thread-safe: the pairing service calls it under its lock.
namespace quillet::relay {

class ClaimLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Addresses tracked at once; past it an address not tracked yet is
  // refused (the table must not grow without bound under a flood).
  static constexpr std::size_t kMaxTracked = 100'000;

  ClaimLimiter(std::size_t max_wrong, Duration window) : max_wrong_(max_wrong), window_(window) {}

  bool limited(std::string_view client, TimePoint now);
  void record_wrong(std::string_view client, TimePoint now);

 private:
  struct Window {
    TimePoint start;
    std::size_t wrong = 0;
  };
  void sweep(TimePoint now);

  const std::size_t max_wrong_;
  const Duration window_;
  std::unordered_map<std::string, Window> clients_;
};

}  // namespace quillet::relay
