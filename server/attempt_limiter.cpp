#include "server/attempt_limiter.hpp"

namespace quillet::server {

namespace {
// Keys whose attempts all expired are swept once the map grows past this.
constexpr std::size_t kSweepThreshold = 256;
}  // namespace

AttemptLimiter::AttemptLimiter(std::chrono::steady_clock::duration window, Clock clock)
    : window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool AttemptLimiter::Ledger::spent(const AttemptBudget& budget) { return limiter_.spent_locked(budget); }

void AttemptLimiter::Ledger::charge(const AttemptBudget& budget) { limiter_.charge_locked(budget); }

std::chrono::steady_clock::duration AttemptLimiter::Ledger::reopens_in(const AttemptBudget& budget) {
  return limiter_.reopens_in_locked(budget);
}

void AttemptLimiter::expire(std::deque<TimePoint>& times) const {
  while (!times.empty() && now_ - times.front() >= window_) times.pop_front();
}

bool AttemptLimiter::spent_locked(const AttemptBudget& budget) {
  auto it = attempts_.find(budget.key);
  if (it == attempts_.end()) return false;
  expire(it->second);
  if (it->second.empty()) {
    attempts_.erase(it);
    return false;
  }
  return it->second.size() > budget.allowance;
}

std::chrono::steady_clock::duration AttemptLimiter::reopens_in_locked(const AttemptBudget& budget) {
  if (!spent_locked(budget)) return std::chrono::steady_clock::duration::zero();
  const std::deque<TimePoint>& times = attempts_.find(budget.key)->second;
  // Once the attempt `allowance` places from the newest has aged out, no
  // more than the allowance lie in the window. Only allowance + 1 are kept.
  return times[times.size() - 1 - budget.allowance] + window_ - now_;
}

void AttemptLimiter::charge_locked(const AttemptBudget& budget) {
  if (attempts_.size() >= kSweepThreshold) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      expire(it->second);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
  }
  auto it = attempts_.find(budget.key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(budget.key), std::deque<TimePoint>{}).first;
  expire(it->second);
  it->second.push_back(now_);
  // Only the newest allowance + 1 matter for the decision.
  while (it->second.size() > budget.allowance + 1) it->second.pop_front();
}

}  // namespace quillet::server
