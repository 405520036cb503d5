#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "relay/limits.hpp"

// Wrong pairing codes counted per client address, and for all addresses
// together: an address that has made `max_wrong` of them within a window
// is refused until its window has passed, and once everyone together has
// made `max_wrong_total` wrong claims by a typed code, every such claim
// is, so that no number of addresses buys more guesses at the codes of all
// sessions. A wrong code at a poll counts against its address only: it
// names one session, which counts its own wrong codes, so polls never
// spend the total that keeps everyone's typed claims going. Not
// thread-safe: the pairing service calls it under its lock.
namespace quillet::relay {

class ClaimLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Addresses tracked at once, so that the table cannot grow without bound
  // under a flood. Past it an address not tracked yet goes uncounted rather
  // than refused: its wrong codes still spend their session's bound and,
  // for typed claims, everyone's total, so no number of addresses (wrong
  // polls from 100,000 of them) can make the table refuse anyone.
  static constexpr std::size_t kMaxTracked = 100'000;

  ClaimLimiter(std::size_t max_wrong, std::size_t max_wrong_total, Duration window)
      : max_wrong_(max_wrong), max_wrong_total_(max_wrong_total), window_(window) {}

  // Whether `client` may make no claim by a typed code now: it has spent
  // its own bound, or everyone together the total.
  bool limited(std::string_view client, TimePoint now);
  // Whether `client` has spent its own bound, whatever the total.
  bool party_limited(std::string_view client, TimePoint now);

  enum class Counted { PartyAndTotal, PartyOnly };
  void record_wrong(std::string_view client, TimePoint now, Counted counted = Counted::PartyAndTotal);

 private:
  struct Window {
    TimePoint start;
    std::size_t wrong = 0;
  };
  // Forgets the addresses whose windows have passed.
  void forget_ended(TimePoint now);

  const std::size_t max_wrong_;
  const std::size_t max_wrong_total_;
  const Duration window_;
  std::unordered_map<std::string, Window> clients_;
  // When each address's window began, oldest first: they end in this order.
  std::deque<std::pair<TimePoint, std::string>> starts_;
  Window everyone_;
};

}  // namespace quillet::relay
