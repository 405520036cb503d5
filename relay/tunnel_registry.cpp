#include "relay/tunnel_registry.hpp"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "relay/endpoint_text.hpp"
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

namespace {

// The party a tunnel's address stands for, as leases count them (an IPv6
// address by its /64); a text that is no address already names one.
std::string party_of(const std::string& address) {
  boost::system::error_code not_an_address;
  const auto parsed = boost::asio::ip::make_address(address, not_an_address);
  return not_an_address ? address : party_text(parsed);
}

bool owns(const std::optional<TunnelRegistry::Identity>& identity, const std::optional<std::string>& key) {
  return identity && key && (*key == identity->key || *key == identity->former);
}

}  // namespace

// A slug a host may have (no identity: a keyless host): no lease of another
// key on it, and no live tunnel on it that this host cannot replace.
bool TunnelRegistry::usable(const std::string& slug, const std::optional<Identity>& identity) const {
  if (leases_ != nullptr) {
    const auto holder = leases_->holder(slug);
    if (holder && !owns(identity, holder)) return false;
  }
  const auto live = tunnels_.find(slug);
  return live == tunnels_.end() || owns(identity, live->second.key);
}

// Called with the lock held. The searches end: at most max_tunnels_ slugs
// are live and a drawn slug is one of 36^10.
std::string TunnelRegistry::free_slug(const std::optional<std::string>& asked,
                                      const std::optional<Identity>& identity) const {
  const std::optional<std::string> desired = asked ? fitted_slug(*asked) : std::nullopt;
  // A host keeps the slug its key holds even when it asks for another (a
  // new host name): its devices know the public URL by that slug.
  if (identity && leases_ != nullptr) {
    for (const auto* key : {&identity->key, identity->former ? &*identity->former : nullptr}) {
      if (key == nullptr) continue;
      if (auto held = leases_->slug_of(*key); held && usable(*held, identity)) return *held;
    }
  }
  const bool valid = desired.has_value();
  if (valid && usable(*desired, identity)) return *desired;
  if (valid && !identity) {
    for (unsigned n = 2;; ++n) {
      std::string suffixed = slug_with_suffix(*desired, n);
      if (usable(suffixed, identity)) return suffixed;
    }
  }
  for (;;) {
    std::string drawn = draw_slug();
    if (usable(drawn, identity) && !tunnels_.contains(drawn)) return drawn;
  }
}

std::expected<std::shared_ptr<Tunnel>, TunnelRegistry::LeaseRefusal> TunnelRegistry::add(
    Reservation reservation, const std::optional<std::string>& desired, const std::optional<Identity>& identity,
    const std::function<std::shared_ptr<Tunnel>()>& make_tunnel) {
  std::shared_ptr<Tunnel> replaced;
  std::shared_ptr<Tunnel> tunnel;
  std::string slug;
  {
    std::lock_guard lock(mutex_);
    slug = free_slug(desired, identity);
    if (identity && leases_ != nullptr) {
      if (auto bound = leases_->bind(slug, identity->key, party_of(reservation.address_)); !bound) {
        return std::unexpected(bound.error());
      }
    }
    if (auto live = tunnels_.find(slug); live != tunnels_.end()) {
      replaced = std::move(live->second.tunnel);
      release_address(live->second.address);
      tunnels_.erase(live);
    }
    tunnel = make_tunnel();
    tunnel->grant(slug);
    std::optional<std::string> key;
    if (identity) key = identity->key;
    tunnels_.emplace(slug, Entry{tunnel, std::move(reservation.address_), std::move(key)});
    reservation.registry_ = nullptr;
    --reserved_;
  }
  if (replaced) {
    core::log::info(texts::kLogTunnel, texts::kTunnelReplaced, {{"slug", slug}});
    replaced->close(false);
  }
  return tunnel;
}

void TunnelRegistry::remove(const std::string& slug, const Tunnel* tunnel) {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(slug);
  if (it == tunnels_.end() || it->second.tunnel.get() != tunnel) return;
  // A renewal, which is never refused; a lease that ran out while the
  // tunnel lived is made anew when the party may.
  if (it->second.key && leases_ != nullptr) (void)leases_->bind(slug, *it->second.key, party_of(it->second.address));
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
