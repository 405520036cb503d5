/*
 * Admits a stream only when each count it falls under has room, and raises those counts under the
 * same lock, so a refusal leaves nothing to undo. The slot handed out shares ownership of the
 * counts and remembers its opener, which lets its destructor lower exactly what admission raised.
 */
#include "server/event_stream_caps.hpp"

#include <utility>

namespace quillet::server {

struct EventStreamCaps::Slot::Counts {
  explicit Counts(Limits caps) : limits(caps) {}

  const Limits limits;
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> per_token;
  std::map<std::string, std::size_t, std::less<>> per_peer;
  std::size_t without_peer = 0;
  std::size_t overall = 0;

  // Lowers the count under `key`, dropping the entry at zero so the maps
  // hold only what is open.
  static void release(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
};

EventStreamCaps::Slot::Slot(std::shared_ptr<Counts> counts, Opener opener)
    : counts_(std::move(counts)), opener_(std::move(opener)) {}

EventStreamCaps::Slot::~Slot() {
  if (!counts_) return;  // moved from
  std::lock_guard lock(counts_->mutex);
  --counts_->overall;
  if (opener_.token) Counts::release(counts_->per_token, *opener_.token);
  if (opener_.peer) {
    Counts::release(counts_->per_peer, *opener_.peer);
  } else {
    --counts_->without_peer;
  }
}

EventStreamCaps::EventStreamCaps(Limits limits) : counts_(std::make_shared<Slot::Counts>(limits)) {}

std::optional<EventStreamCaps::Slot> EventStreamCaps::admit(Opener opener) {
  auto& counts = *counts_;
  std::lock_guard lock(counts.mutex);
  // Looks up without inserting, so a refused opener leaves no zero entry behind in the maps.
  const auto held = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::size_t{0} : it->second;
  };
  // A limit is the number that may be open: with 2, held counts of 0 and 1 pass and 2 is refused;
  // a limit of 0 admits nobody.
  if (counts.overall >= counts.limits.overall) return std::nullopt;
  if (opener.token && held(counts.per_token, *opener.token) >= counts.limits.per_token) return std::nullopt;
  if (opener.peer ? held(counts.per_peer, *opener.peer) >= counts.limits.per_peer
                  : counts.without_peer >= counts.limits.without_peer) {
    return std::nullopt;
  }
  // All checks have passed by now. A key seen for the first time starts at zero and becomes 1.
  ++counts.overall;
  if (opener.token) ++counts.per_token[*opener.token];
  if (opener.peer) {
    ++counts.per_peer[*opener.peer];
  } else {
    ++counts.without_peer;
  }
  return Slot(counts_, std::move(opener));
}

std::size_t EventStreamCaps::open_streams() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->overall;
}

}  // namespace quillet::server
