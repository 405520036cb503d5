/*
 * Measures how fast a body arrives and puts the slow ones in order. Bytes are added to the count
 * of the window they fall in, and the counts shift when a later window begins. Reading the pace
 * weighs the two counts for a given time without changing them, and the ordering works on results
 * already read.
 */
#include "relay/giving_way.hpp"

#include <algorithm>

namespace quillet::relay {

namespace {

double seconds_of(BodyPace::Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

BodyPace::BodyPace(Rule rule, Clock::time_point began)
    : rule_(rule), began_(began), last_moved_(began) {
  // Before the body began: the floor's pace (see above).
  previous_ = static_cast<std::uint64_t>(static_cast<double>(rule_.floor) * seconds_of(rule_.window));
}

std::int64_t BodyPace::window_of(Clock::time_point at) const {
  // A time before the start counts as window 0, and a window of no length never reaches the
  // division.
  if (at <= began_ || rule_.window <= Clock::duration::zero()) return 0;
  return static_cast<std::int64_t>((at - began_) / rule_.window);
}

void BodyPace::moved(std::size_t bytes, Clock::time_point now) {
  const std::int64_t window = window_of(now);
  if (window > window_) {
    // Only the window directly before counts: after bytes in window 2, the next in window 5 leave
    // previous_ at 0.
    previous_ = window == window_ + 1 ? current_ : 0;
    current_ = 0;
    window_ = window;
  }
  current_ += bytes;
  last_moved_ = std::max(last_moved_, now);
}

double BodyPace::moved_in_window(Clock::time_point now) const {
  const std::int64_t window = window_of(now);
  // Windows that went by since the last move moved nothing.
  const std::uint64_t current = window == window_ ? current_ : 0;
  const std::uint64_t previous = window == window_ ? previous_ : window == window_ + 1 ? current_ : 0;
  if (rule_.window <= Clock::duration::zero()) return static_cast<double>(current);
  const auto into = (now > began_ ? now - began_ : Clock::duration::zero()) - window * rule_.window;
  const double left_of_previous = 1.0 - seconds_of(into) / seconds_of(rule_.window);
  // With a 10 s window, 3 s into it, 100 bytes in this window and 400 in the one before: 100 + 400
  // * 0.7 = 380.
  return static_cast<double>(current) + static_cast<double>(previous) * left_of_previous;
}

bool BodyPace::keeps_pace(Clock::time_point now) const {
  return moved_in_window(now) >= static_cast<double>(rule_.floor) * seconds_of(rule_.window);
}

std::vector<std::uint32_t> giving_way_order(std::vector<ArrivingBody> bodies) {
  std::erase_if(bodies, [](const ArrivingBody& body) { return body.keeps_pace; });
  std::sort(bodies.begin(), bodies.end(), [](const ArrivingBody& a, const ArrivingBody& b) {
    if (a.moved != b.moved) return a.moved < b.moved;
    return a.last_moved < b.last_moved;
  });
  std::vector<std::uint32_t> order;
  order.reserve(bodies.size());
  for (const ArrivingBody& body : bodies) order.push_back(body.id);
  return order;
}

}  // namespace quillet::relay
