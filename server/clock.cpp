/*
 * Reads both times straight from the standard clocks through a stateless object that is built on
 * the first call and shared by every later caller.
 */
#include "server/clock.hpp"

namespace quillet::server {

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point utc_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace quillet::server
