#include "server/http/connection_set.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "server/http/connection.hpp"
#include "server/http/lan_listener.hpp"

namespace quillet::server::http {

namespace {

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
  {
    std::lock_guard lock(mutex_);
    if (open_.size() >= cap_) {
      if (!at_cap_) {
        core::log::warn(kAcceptLogTarget, "connection limit reached, closing new connections",
                        {{"limit", std::to_string(cap_)}});
      }
      at_cap_ = true;
      return false;
    }
    at_cap_ = false;
    if (peer) {
      std::size_t& from_peer = per_peer_[*peer];
      if (from_peer >= limits_.max_connections_per_peer) return false;
      ++from_peer;
    }
    open_.insert_or_assign(connection.get(), Entry{connection, peer});
    draining = draining_;
  }
  if (draining) connection->close_when_idle();
  return true;
}

void ConnectionSet::remove(const Connection* connection) {
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = open_.find(connection); found != open_.end()) {
      if (const auto& peer = found->second.peer) {
        if (const auto counted = per_peer_.find(*peer); counted != per_peer_.end() && --counted->second == 0) {
          per_peer_.erase(counted);
        }
      }
      open_.erase(found);
    }
    drained = draining_ && open_.empty();
  }
  if (drained) drained_.fire();
}

void ConnectionSet::drain() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const auto& [address, entry] : open_) {
      if (auto strong = entry.connection.lock()) open.push_back(std::move(strong));
    }
    if (open.empty()) {
      open_.clear();
      per_peer_.clear();
    }
  }
  if (open.empty()) drained_.fire();
  for (const auto& connection : open) connection->close_when_idle();
}

}  // namespace quillet::server::http
