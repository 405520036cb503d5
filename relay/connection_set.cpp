/*
 * Tracks open connections under one mutex, by raw pointer with a weak reference, so that the set
 * does not keep them alive. A successful add takes a place in the total and in the address's
 * share, and remove gives both back. Shutdown calls are made on a snapshot, outside the lock, so a
 * connection may call remove from within them.
 */
#include "relay/connection_set.hpp"

namespace quillet::relay {

bool ConnectionSet::add(const std::shared_ptr<Connection>& connection, const std::string& address) {
  std::lock_guard lock(mutex_);
  if (draining_ || open_.size() >= max_) return false;
  if (!address.empty()) {
    auto [held, added] = per_address_.try_emplace(address, 0);
    if (held->second >= max_per_address_) return false;
    ++held->second;
  }
  open_.emplace(connection.get(), Open{connection, address});
  return true;
}

void ConnectionSet::remove(const Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(connection);
  if (it == open_.end()) return;
  if (auto held = per_address_.find(it->second.address); held != per_address_.end() && --held->second == 0) {
    per_address_.erase(held);
  }
  open_.erase(it);
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> open;
  open.reserve(open_.size());
  for (const auto& [key, entry] : open_) {
    if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
  }
  return open;
}

void ConnectionSet::drain() {
  {
    // Set before the snapshot is taken, so that a connection is either in it or refused by add.
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  for (const auto& connection : snapshot()) connection->close_when_idle();
}

void ConnectionSet::close_all() {
  for (const auto& connection : snapshot()) connection->close_now();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace quillet::relay
