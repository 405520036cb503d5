#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/limits.hpp"

// Wrong pairing claims counted per client address, and for all addresses
// together: an address that has made `max_wrong` of them within a window
// is refused until its window has passed, and once everyone together has
// made `max_wrong_total`, every claim is, so that no number of addresses
// buys more guesses. Not thread-safe: the pairing service calls it under
// its lock.
namespace quillet::relay {

class ClaimLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Addresses tracked at once; past it an address not tracked yet is
  // refused (the table must not grow without bound under a flood).
  static constexpr std::size_t kMaxTracked = 100'000;

  ClaimLimiter(std::size_t max_wrong, std::size_t max_wrong_total, Duration window)
      : max_wrong_(max_wrong), max_wrong_total_(max_wrong_total), window_(window) {}

  bool limited(std::string_view client, TimePoint now);
  void record_wrong(std::string_view client, TimePoint now);

 private:
  struct Window {
    TimePoint start;
    std::size_t wrong = 0;
  };
  void sweep(TimePoint now);

  const std::size_t max_wrong_;
  const std::size_t max_wrong_total_;
  const Duration window_;
  std::unordered_map<std::string, Window> clients_;
  Window everyone_;
};

}  // namespace quillet::relay
