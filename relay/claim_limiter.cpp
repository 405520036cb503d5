#include "relay/claim_limiter.hpp"

namespace quillet::relay {

void ClaimLimiter::sweep(TimePoint now) {
  std::erase_if(clients_, [&](const auto& entry) { return now >= entry.second.start + window_; });
}

bool ClaimLimiter::limited(std::string_view client, TimePoint now) {
  if (now >= everyone_.start + window_) everyone_ = Window{now, 0};
  return everyone_.wrong >= max_wrong_total_ || party_limited(client, now);
}

bool ClaimLimiter::party_limited(std::string_view client, TimePoint now) {
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) {
    if (clients_.size() < kMaxTracked) return false;
    sweep(now);
    return clients_.size() >= kMaxTracked;
  }
  if (now >= it->second.start + window_) {
    clients_.erase(it);
    return false;
  }
  return it->second.wrong >= max_wrong_;
}

void ClaimLimiter::record_wrong(std::string_view client, TimePoint now, Counted counted) {
  auto [it, added] = clients_.try_emplace(std::string(client), Window{now, 0});
  if (!added && now >= it->second.start + window_) it->second = Window{now, 0};
  ++it->second.wrong;
  if (counted == Counted::PartyOnly) return;
  if (now >= everyone_.start + window_) everyone_ = Window{now, 0};
  ++everyone_.wrong;
}

}  // namespace quillet::relay
