#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quillet::server {

// One budget of an AttemptLimiter: the attempts charged under `key` within
// the window; it is spent once more than `allowance` of them lie there.
// A key is always used with the same allowance.
struct AttemptBudget {
  std::string_view key;
  std::size_t allowance = 0;
};

// Budgets of attempts (wrong guesses of a secret, clients made without a
// secret) per key over one sliding window. A budget is spent while more
// than its allowance of attempts lie within the last `window`; refused
// attempts are not charged, so a spent budget opens again once its oldest
// charged attempt has aged out.
//
// Budgets are read and charged through a Ledger inside hold(), so that the
// check, the judgement and the charge of one attempt cannot interleave with
// another's. The limiter's mutex is a leaf: the function given to hold()
// takes no lock.
class AttemptLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  class Ledger {
   public:
    bool spent(const AttemptBudget& budget);
    void charge(const AttemptBudget& budget);
    // How long until a spent budget counts an attempt again (its oldest
    // charged attempt ages out); zero when it is not spent.
    std::chrono::steady_clock::duration reopens_in(const AttemptBudget& budget);

   private:
    friend class AttemptLimiter;
    explicit Ledger(AttemptLimiter& limiter) : limiter_(limiter) {}
    AttemptLimiter& limiter_;
  };

  AttemptLimiter(std::chrono::steady_clock::duration window, Clock clock = {});  // empty: the steady clock

  // Runs `use` with the ledger under the limiter's lock; answers what it answers.
  template <class F>
  decltype(auto) hold(F&& use) {
    std::lock_guard lock(mutex_);
    now_ = clock_();
    Ledger ledger(*this);
    return std::forward<F>(use)(ledger);
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Drops the attempts of `times` that have left the window ending at now_.
  void expire(std::deque<TimePoint>& times) const;
  bool spent_locked(const AttemptBudget& budget);
  std::chrono::steady_clock::duration reopens_in_locked(const AttemptBudget& budget);
  void charge_locked(const AttemptBudget& budget);

  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::mutex mutex_;
  TimePoint now_{};  // the time of the hold in progress
  std::map<std::string, std::deque<TimePoint>, std::less<>> attempts_;
};

}  // namespace quillet::server
