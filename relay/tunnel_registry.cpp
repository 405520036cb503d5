#include "relay/tunnel_registry.hpp"

#include "core/log.hpp"
#include "relay/slug.hpp"
#include "relay/texts.hpp"
#include "relay/tunnel.hpp"

namespace quillet::relay {

TunnelRegistry::Reservation::~Reservation() {
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex_);
  --registry_->reserved_;
  registry_->release_address(address_);
}

void TunnelRegistry::release_address(const std::string& address) {
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::optional<TunnelRegistry::Reservation> TunnelRegistry::reserve(std::string_view address, Refusal* why) {
  std::lock_guard lock(mutex_);
  const auto refuse = [&](Refusal refusal) {
    if (why != nullptr) *why = refusal;
    return std::nullopt;
  };
  if (tunnels_.size() + reserved_ >= max_tunnels_) return refuse(Refusal::Full);
  auto held = per_address_.find(address);
  if (held != per_address_.end() && held->second >= max_per_address_) return refuse(Refusal::AddressFull);
  if (held == per_address_.end()) held = per_address_.emplace(std::string(address), 0).first;
  ++held->second;
  ++reserved_;
  return Reservation(this, std::string(address));
}

// A slug `key` may have (no key: a keyless host): no lease of another key
// on it, and no live tunnel on it that this host cannot replace.
bool TunnelRegistry::usable(const std::string& slug, const std::optional<std::string>& key) const {
  if (leases_ != nullptr) {
    const auto holder = leases_->holder(slug);
    if (holder && holder != key) return false;
  }
  const auto live = tunnels_.find(slug);
  return live == tunnels_.end() || (key && live->second.key == key);
}

// Called with the lock held. The searches end: at most max_tunnels_ slugs
// are live and a drawn slug is one of 36^10.
std::string TunnelRegistry::free_slug(const std::optional<std::string>& asked,
                                      const std::optional<std::string>& key) const {
  const std::optional<std::string> desired = asked ? fitted_slug(*asked) : std::nullopt;
  // A host keeps the slug its key holds even when it asks for another (a
  // new host name): its devices know the public URL by that slug.
  if (key && leases_ != nullptr) {
    if (auto held = leases_->slug_of(*key); held && usable(*held, key)) return *held;
  }
  const bool valid = desired.has_value();
  if (valid && usable(*desired, key)) return *desired;
  if (valid && !key) {
    for (unsigned n = 2;; ++n) {
      std::string suffixed = slug_with_suffix(*desired, n);
      if (usable(suffixed, key)) return suffixed;
    }
  }
  for (;;) {
    std::string drawn = draw_slug();
    if (usable(drawn, key) && !tunnels_.contains(drawn)) return drawn;
  }
}

std::string TunnelRegistry::add(Reservation reservation, const std::optional<std::string>& desired,
                                const std::shared_ptr<Tunnel>& tunnel, const std::optional<std::string>& key) {
  std::shared_ptr<Tunnel> replaced;
  std::string slug;
  {
    std::lock_guard lock(mutex_);
    slug = free_slug(desired, key);
    if (key && leases_ != nullptr) leases_->bind(slug, *key);
    if (auto live = tunnels_.find(slug); live != tunnels_.end()) {
      replaced = std::move(live->second.tunnel);
      release_address(live->second.address);
      tunnels_.erase(live);
    }
    tunnel->grant(slug);
    tunnels_.emplace(slug, Entry{tunnel, std::move(reservation.address_), key});
    reservation.registry_ = nullptr;
    --reserved_;
  }
  if (replaced) {
    core::log::info(texts::kLogTunnel, texts::kTunnelReplaced, {{"slug", slug}});
    replaced->close(false);
  }
  return slug;
}

void TunnelRegistry::remove(const std::string& slug, const Tunnel* tunnel) {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(slug);
  if (it == tunnels_.end() || it->second.tunnel.get() != tunnel) return;
  if (it->second.key && leases_ != nullptr) leases_->bind(slug, *it->second.key);
  release_address(it->second.address);
  tunnels_.erase(it);
}

std::shared_ptr<Tunnel> TunnelRegistry::find(std::string_view slug) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(slug);
  return it == tunnels_.end() ? nullptr : it->second.tunnel;
}

std::vector<std::shared_ptr<Tunnel>> TunnelRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Tunnel>> all;
  all.reserve(tunnels_.size());
  for (const auto& [slug, entry] : tunnels_) all.push_back(entry.tunnel);
  return all;
}

std::size_t TunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tunnels_.size();
}

}  // namespace quillet::relay
