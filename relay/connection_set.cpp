#include "relay/connection_set.hpp"

namespace quillet::relay {

bool ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (draining_ || open_.size() >= max_) return false;
  open_.emplace(connection.get(), connection);
  return true;
}

void ConnectionSet::remove(const Connection* connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection);
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> open;
  open.reserve(open_.size());
  for (const auto& [key, weak] : open_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

void ConnectionSet::drain() {
  {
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
