#include "relay/tunnel_registry.hpp"

#include "relay/slug.hpp"
#include "relay/tunnel.hpp"

namespace quillet::relay {

TunnelRegistry::Reservation::~Reservation() {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex_);
  --registry_->reserved_;
}

std::optional<TunnelRegistry::Reservation> TunnelRegistry::reserve() {
  std::lock_guard lock(mutex_);
  if (tunnels_.size() + reserved_ >= max_tunnels_) return std::nullopt;
  ++reserved_;
  return Reservation(this);
}

// Called with the lock held. The search ends: at most max_tunnels_ slugs
// are held, so one of the first max_tunnels_ + 2 suffixes is free.
std::string TunnelRegistry::free_slug(const std::optional<std::string>& desired) const {
  if (!desired || !is_valid_slug(*desired)) {
    for (;;) {
      std::string drawn = draw_slug();
      if (!tunnels_.contains(drawn)) return drawn;
    }
  }
  if (!tunnels_.contains(*desired)) return *desired;
  for (unsigned n = 2;; ++n) {
    std::string suffixed = slug_with_suffix(*desired, n);
    if (!tunnels_.contains(suffixed)) return suffixed;
  }
}

std::string TunnelRegistry::add(Reservation reservation, const std::optional<std::string>& desired,
                                const std::shared_ptr<Tunnel>& tunnel) {
  std::lock_guard lock(mutex_);
  std::string slug = free_slug(desired);
  tunnel->grant(slug);
  tunnels_.emplace(slug, tunnel);
  reservation.registry_ = nullptr;
  --reserved_;
  return slug;
}

void TunnelRegistry::remove(const std::string& slug, const Tunnel* tunnel) {
  std::lock_guard lock(mutex_);
  if (auto it = tunnels_.find(slug); it != tunnels_.end() && it->second.get() == tunnel) tunnels_.erase(it);
}

std::shared_ptr<Tunnel> TunnelRegistry::find(std::string_view slug) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(slug);
  return it == tunnels_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Tunnel>> TunnelRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Tunnel>> all;
  all.reserve(tunnels_.size());
  for (const auto& [slug, tunnel] : tunnels_) all.push_back(tunnel);
  return all;
}

std::size_t TunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tunnels_.size();
}

}  // namespace quillet::relay
