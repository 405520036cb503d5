#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quillet::server {

// A budget of wrong guesses per key (a share id, an owner check) over a
// sliding window. A key is blocked while more than `allowed_failures`
// failures lie within the last `window`; refused attempts are not counted,
// so a blocked key opens again once its oldest counted failure has aged out.
// Thread-safe; its mutex is a leaf that is never held while another lock is
// taken.
class AttemptLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AttemptLimiter(std::size_t allowed_failures, std::chrono::steady_clock::duration window,
                 Clock clock = {});  // empty: the steady clock

  bool blocked(std::string_view key);
  void record_failure(std::string_view key);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Drops the failures of `times` that have left the window ending at `now`.
  void expire(std::deque<TimePoint>& times, TimePoint now) const;

  std::size_t allowed_failures_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::deque<TimePoint>, std::less<>> failures_;
};

}  // namespace quillet::server
