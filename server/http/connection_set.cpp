/*
 * Admits connections to a table guarded by one mutex, counts them per peer address, and lets a
 * shutdown reach those still alive. Admission checks the peer's own cap first, then the overall
 * cap, where a newcomer may displace another peer's connection. A displaced entry stays in the
 * table, left out of both counts, until remove() erases it. Closing calls and the drained signal
 * go out after the mutex is released, on strong pointers taken while it was held.
 */
#include "server/http/connection_set.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "server/http/connection.hpp"
#include "server/http/lan_listener.hpp"

namespace quillet::server::http {

namespace {

// With a soft descriptor limit of 1024, a reserve of 100 and max_connections of 5000, the cap is
// 924. A reserve at or above the limit leaves nothing spare, and the floor of 1 keeps the listener
// from refusing everyone.
std::size_t connection_cap(const ListenerLimits& limits) {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
    return limits.max_connections;
  }
  const auto available = static_cast<std::size_t>(descriptors.rlim_cur);
  const std::size_t spare = available > limits.descriptor_reserve ? available - limits.descriptor_reserve : 0;
  return std::min(limits.max_connections, std::max<std::size_t>(spare, 1));
}

}  // namespace

std::size_t ConnectionSet::AddressHash::operator()(const asio::ip::address& address) const {
  return std::hash<std::string>()(address.to_string());
}

ConnectionSet::ConnectionSet(ListenerLimits limits) : limits_(limits), cap_(connection_cap(limits)) {}

bool ConnectionSet::try_add(const std::shared_ptr<Connection>& connection) {
  std::optional<asio::ip::address> peer;
  if (connection->peer()) peer = connection->peer()->address();
  bool draining = false;
  bool closing = false;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex_);
    if (peer) {
      // Checked before any eviction, so a peer at its own cap cannot push out someone else's
      // connection.
      const auto held = per_peer_.find(*peer);
      if (held != per_peer_.end() && held->second >= limits_.max_connections_per_peer) return false;
    }
    if (open_.size() - evicting_ >= cap_) {
      // A peer below its fair share is let in in place of a connection of
      // a peer holding at least its own, so that a few addresses holding
      // sockets, idle or dripping heads, cannot keep everyone else out.
      const auto held = peer ? per_peer_.find(*peer) : per_peer_.end();
      const std::size_t holds = held != per_peer_.end() ? held->second : 0;
      const std::size_t peers = per_peer_.size() + (peer && held == per_peer_.end() ? 1 : 0);
      // The newcomer counts as a peer even when it holds nothing yet: a cap of 100 with three
      // peers present gives 100 / 4 = 25. With more peers than the cap the share is 0, no newcomer
      // is below it, and nothing is evicted.
      const std::size_t fair_share = cap_ / std::max<std::size_t>(peers, 1);
      Entry* victim = holds < fair_share ? eviction_candidate_locked(peer, fair_share) : nullptr;
      if (victim != nullptr) evicted = victim->connection.lock();
      // Also reached when the candidate expired after it was chosen; the newcomer is then refused.
      if (!evicted) {
        if (!at_cap_) {
          core::log::warn(kAcceptLogTarget, "connection limit reached, closing new connections",
                          {{"limit", std::to_string(cap_)}});
        }
        at_cap_ = true;
        return false;
      }
      // The flag, evicting_ and the peer's count change together under the lock; remove() relies
      // on the flag to know which of the two counts to lower.
      victim->evicted = true;
      ++evicting_;
      uncount_locked(*victim->peer);
    } else {
      at_cap_ = false;
    }
    if (peer) ++per_peer_[*peer];
    open_.insert_or_assign(connection.get(), Entry{connection, peer, accepted_++, false});
    // Read under the same lock as the insertion: a concurrent drain() or close_all() either finds
    // this connection in the table or has already set the flag seen here, so none slips between
    // them.
    draining = draining_;
    closing = closing_all_;
  }
  // No work a moment ago: it closes now unless its head has just come in.
  if (evicted) evicted->give_way();
  if (closing) {
    connection->close_now();
  } else if (draining) {
    connection->close_when_idle();
  }
  return true;
}

ConnectionSet::Entry* ConnectionSet::eviction_candidate_locked(const std::optional<asio::ip::address>& newcomer,
                                                               std::size_t fair_share) {
  // Ranked: a head being read (it costs a parse buffer, and one that takes
  // its time is what a peer filling the cap sends) before a connection
  // waiting for its next request (a device's kept-alive socket), then the
  // peer holding the most, then the oldest.
  using Standing = Connection::Standing;
  Entry* best = nullptr;
  std::tuple<bool, std::size_t, std::uint64_t> best_rank{};
  for (auto& [key, entry] : open_) {
    if (entry.evicted || !entry.peer || entry.peer == newcomer) continue;
    const std::size_t holds = per_peer_.at(*entry.peer);
    if (holds < fair_share) continue;
    const auto strong = entry.connection.lock();
    if (!strong) continue;
    const Standing standing = strong->standing();
    // The standing can change right after this read, which is why give_way() decides again on the
    // strand.
    if (standing == Standing::Working) continue;
    // Larger is better: reading, holding more, accepted earlier.
    const std::tuple<bool, std::size_t, std::uint64_t> rank{standing == Standing::ReadingHead, holds,
                                                            ~entry.order};
    if (best == nullptr || rank > best_rank) {
      best = &entry;
      best_rank = rank;
    }
  }
  return best;
}

void ConnectionSet::uncount_locked(const asio::ip::address& peer) {
  // Erasing at zero matters beyond memory, as the number of entries here is the divisor of the
  // fair share.
  if (const auto counted = per_peer_.find(peer); counted != per_peer_.end() && --counted->second == 0) {
    per_peer_.erase(counted);
  }
}

std::chrono::milliseconds ConnectionSet::keep_alive_wait() {
  std::lock_guard lock(mutex_);
  // With a cap of 100, the 51st counted connection switches to the shorter of the two timeouts; 50
  // still get the full one.
  if (open_.size() - evicting_ > cap_ / 2) return std::min(limits_.idle_timeout, limits_.busy_idle_timeout);
  return limits_.idle_timeout;
}

void ConnectionSet::remove(const Connection* connection) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = open_.find(connection); found != open_.end()) {
      // An evicted entry left its peer's count in try_add(), so uncounting it again would take
      // away another connection's place.
      if (found->second.evicted) {
        --evicting_;
      } else if (const auto& peer = found->second.peer) {
        uncount_locked(*peer);
      }
      open_.erase(found);
    }
    drained = draining_ && open_.empty();
  }
  if (drained) drained_.fire();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::open_connections_locked() const {
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [address, entry] : open_) {
    if (auto strong = entry.connection.lock()) open.push_back(std::move(strong));
  }
  return open;
}

void ConnectionSet::drain() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    open = open_connections_locked();
    // Entries whose connections have all expired would keep open_ from ever being empty, so they
    // are dropped before the signal.
    if (open.empty()) {
      open_.clear();
      per_peer_.clear();
    }
  }
  if (open.empty()) drained_.fire();
  for (const auto& connection : open) connection->close_when_idle();
}

void ConnectionSet::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    closing_all_ = true;
    open = open_connections_locked();
  }
  for (const auto& connection : open) connection->close_now();
}

}  // namespace quillet::server::http
