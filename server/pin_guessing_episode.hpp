#pragma once

#include <chrono>
#include <mutex>
#include <optional>

// Guessing that spends the host PIN's budget, as one episode the owner is
// told of once: it begins when the budget is spent while none is under
// way, and lasts for as long as the budget is spent again within the quiet
// time of the moment it last opened. Kept apart from a run's server state,
// so that one episode can span the runs of a host: every settings change,
// stop and start makes a new run with a new PIN and a fresh budget, and
// guessing that goes on across them is still the same episode.
namespace quillet::server {

class PinGuessingEpisode {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit PinGuessingEpisode(std::chrono::steady_clock::duration quiet) : quiet_(quiet) {}
  PinGuessingEpisode(const PinGuessingEpisode&) = delete;
  PinGuessingEpisode& operator=(const PinGuessingEpisode&) = delete;

  // The budget was spent at `now` and opens again at `reopens`. True when
  // this begins an episode: none was under way, or the budget had stayed
  // open for the quiet time since it last opened. Any thread.
  bool spent(TimePoint now, TimePoint reopens);

 private:
  const std::chrono::steady_clock::duration quiet_;
  std::mutex mutex_;
  // When the budget, spent last, opened or opens again; none before it was
  // first spent.
  std::optional<TimePoint> reopens_;
};

}  // namespace quillet::server
