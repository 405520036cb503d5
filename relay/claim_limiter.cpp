/*
 * Counts wrong claims in fixed windows, one for each tracked address and one for everyone. A
 * tracked address has an entry in the map and one in the queue, and ended ones are swept from the
 * queue's front before an address is looked up. Checks may drop or restart an ended window, but
 * only record_wrong raises a count.
 */
#include "relay/claim_limiter.hpp"

namespace quillet::relay {

void ClaimLimiter::forget_ended(TimePoint now) {
  while (!starts_.empty() && now >= starts_.front().first + window_) {
    auto it = clients_.find(starts_.front().second);
    if (it != clients_.end() && it->second.start == starts_.front().first) clients_.erase(it);
    starts_.pop_front();
  }
}

bool ClaimLimiter::limited(std::string_view client, TimePoint now) {
  if (now >= everyone_.start + window_) everyone_ = Window{now, 0};
  return everyone_.wrong >= max_wrong_total_ || party_limited(client, now);
}

bool ClaimLimiter::party_limited(std::string_view client, TimePoint now) {
  forget_ended(now);
  auto it = clients_.find(std::string(client));
  return it != clients_.end() && it->second.wrong >= max_wrong_;
}

void ClaimLimiter::record_wrong(std::string_view client, TimePoint now, Counted counted) {
  forget_ended(now);
  auto it = clients_.find(std::string(client));
  if (it == clients_.end() && clients_.size() < kMaxTracked) {
    it = clients_.emplace(std::string(client), Window{now, 0}).first;
    // The queue stays sorted only while callers pass times that do not go back.
    starts_.emplace_back(now, std::string(client));
  }
  if (it != clients_.end()) ++it->second.wrong;
  if (counted == Counted::PartyOnly) return;
  if (now >= everyone_.start + window_) everyone_ = Window{now, 0};
  ++everyone_.wrong;
}

}  // namespace quillet::relay
