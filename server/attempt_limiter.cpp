#include "server/attempt_limiter.hpp"

namespace quillet::server {

namespace {
// Keys whose failures all expired are swept once the map grows past this.
constexpr std::size_t kSweepThreshold = 256;
}  // namespace

AttemptLimiter::AttemptLimiter(std::size_t allowed_failures, std::chrono::steady_clock::duration window,
                               Clock clock)
    : allowed_failures_(allowed_failures), window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void AttemptLimiter::expire(std::deque<TimePoint>& times, TimePoint now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool AttemptLimiter::blocked(std::string_view key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  expire(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() > allowed_failures_;
}

void AttemptLimiter::record_failure(std::string_view key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kSweepThreshold) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      expire(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  auto it = failures_.find(key);
  if (it == failures_.end()) it = failures_.emplace(std::string(key), std::deque<TimePoint>{}).first;
  expire(it->second, now);
  it->second.push_back(now);
  // Only the newest allowed_failures + 1 matter for the decision.
  while (it->second.size() > allowed_failures_ + 1) it->second.pop_front();
}

}  // namespace quillet::server
