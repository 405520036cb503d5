#pragma once

#include <chrono>
#include <memory>

namespace quillet::server {

// Where the server state reads the time: wall-clock UTC for recorded times
// and the online rule, a steady clock for attempt windows. Tests put in a
// clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point utc_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The machine's clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace quillet::server
