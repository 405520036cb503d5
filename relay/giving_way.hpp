#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// Which request of a full tunnel gives way to a newcomer. Only a request
// whose body is still arriving may (one whose body is whole waits for its
// host, one whose answer is under way is being served): of those, the one
// whose body moved least in the last window goes first, whatever its party,
// and a body that keeps a device's pace never goes. So however many parties
// each drip a body, a newcomer finds room, while a device's uploads keep
// theirs.
namespace quillet::relay {

// How fast a body has been arriving. Bytes are counted per window from the
// body's start; what it moved in the last window is the current window's
// count and the share of the previous window's that still lies within the
// last window (a sliding window of two counts, within one window's bytes of
// the truth). The time before the body began counts as if it had gone at
// the floor's pace: a body younger than the window is judged by its rate
// so far, and a newcomer whose first bytes are still on their way is not
// the first to go.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rule {
    Clock::duration window;
    std::size_t floor = 0;  // bytes a second
  };

  BodyPace(Rule rule, Clock::time_point began);

  void moved(std::size_t bytes, Clock::time_point now);
  // Bytes moved in the window before `now`, as above.
  double moved_in_window(Clock::time_point now) const;
  // At least the floor's pace over that window.
  bool keeps_pace(Clock::time_point now) const;
  Clock::time_point last_moved() const { return last_moved_; }

 private:
  // The window `at` lies in, counted from the body's start.
  std::int64_t window_of(Clock::time_point at) const;

  Rule rule_;
  Clock::time_point began_;
  Clock::time_point last_moved_;
  std::int64_t window_ = 0;     // the window of current_
  std::uint64_t current_ = 0;   // bytes of that window
  std::uint64_t previous_ = 0;  // bytes of the one before it
};

// A request whose body is still arriving, as the choice sees it.
struct ArrivingBody {
  std::uint32_t id = 0;
  double moved = 0;  // in the last window (BodyPace::moved_in_window)
  bool keeps_pace = false;
  BodyPace::Clock::time_point last_moved;
};

// The ids of those that may give way, the first to go first: the body
// that moved least, and of equals the one quiet for longest. Bodies that
// keep the pace are left out.
std::vector<std::uint32_t> giving_way_order(std::vector<ArrivingBody> bodies);

}  // namespace quillet::relay
