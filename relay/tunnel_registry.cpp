/*
 * Keeps the live tunnels in two tables, one by key fingerprint and one by slug, along with the
 * places reserved for hosts still registering and a count of places per address. A host's place
 * starts in reserve, becomes a table entry in add, and ends in remove or when a newer tunnel with
 * the same key replaces it. Lookups get only a slug, so its form alone must tell which table to
 * search. One mutex guards all of this state.
 */
#include "relay/tunnel_registry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "relay/slug.hpp"
#include "relay/texts.hpp"
#include "relay/tunnel.hpp"

namespace quillet::relay {

TunnelRegistry::Reservation::~Reservation() {
  // add clears registry_ once the place has passed to a table entry, so the destructor then gives
  // nothing back and takes no lock.
  if (registry_ == nullptr) return;
  std::lock_guard lock(registry_->mutex_);
  --registry_->reserved_;
  registry_->release_address(address_);
}

// Runs with the lock held. An address whose count reaches zero is erased, so the map doesn't grow
// with every address ever seen.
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
  // Reserved places count like live ones: with a maximum of 100, 98 live tunnels and 2 hosts still
  // registering refuse the next.
  if (keyed_.size() + keyless_.size() + reserved_ >= max_tunnels_) return refuse(Refusal::Full);
  auto held = per_address_.find(address);
  if (held != per_address_.end() && held->second >= max_per_address_) return refuse(Refusal::AddressFull);
  // The address is added only after both checks, so a refusal leaves no entry with a zero count
  // behind.
  if (held == per_address_.end()) held = per_address_.emplace(std::string(address), 0).first;
  ++held->second;
  ++reserved_;
  return Reservation(this, std::string(address));
}

TunnelRegistry::Place TunnelRegistry::place_of(std::string_view slug) {
  if (const auto fingerprint = fingerprint_of(slug)) return {true, *fingerprint};
  return {false, slug};
}

bool TunnelRegistry::free_for_keyless(const std::string& slug) const {
  // A slug that reads as keyed is never given to a keyless host, even when unused: place_of would
  // send its lookups to the other table and the tunnel could not be found.
  return !fingerprint_of(slug) && !keyless_.contains(slug);
}

// Called with the lock held. The searches end: at most max_tunnels_ slugs
// are live, the suffixed ones are not of the keyed form, and a drawn slug
// is one of 36^10.
std::string TunnelRegistry::keyless_slug(const std::optional<std::string>& asked) const {
  if (const std::optional<std::string> desired = asked ? fitted_slug(*asked) : std::nullopt) {
    if (free_for_keyless(*desired)) return *desired;
    for (unsigned n = 2;; ++n) {
      std::string suffixed = slug_with_suffix(*desired, n);
      if (free_for_keyless(suffixed)) return suffixed;
    }
  }
  for (;;) {
    std::string drawn = draw_slug();
    if (free_for_keyless(drawn)) return drawn;
  }
}

std::shared_ptr<Tunnel> TunnelRegistry::add(Reservation reservation, const std::optional<std::string>& desired,
                                            const std::optional<std::string>& fingerprint,
                                            const std::function<std::shared_ptr<Tunnel>()>& make_tunnel) {
  // Declared outside the locked block so that closing the old tunnel, and perhaps destroying it,
  // happens after the mutex is released.
  std::shared_ptr<Tunnel> replaced;
  std::shared_ptr<Tunnel> tunnel;
  std::string slug;
  {
    std::lock_guard lock(mutex_);
    Table& entries = table(fingerprint.has_value());
    slug = fingerprint ? keyed_slug(desired, *fingerprint) : keyless_slug(desired);
    const std::string name = fingerprint ? *fingerprint : slug;
    // Only a keyed host can match here, since keyless_slug returns a name that is free. The match
    // is an earlier tunnel of the same key, and its address gets its place back.
    if (auto live = entries.find(name); live != entries.end()) {
      replaced = std::move(live->second.tunnel);
      release_address(live->second.address);
      entries.erase(live);
    }
    // Runs under the lock, so make_tunnel and grant must not call back into the registry.
    tunnel = make_tunnel();
    tunnel->grant(slug);
    entries.emplace(name, Entry{tunnel, std::move(reservation.address_)});
    // The address count made by reserve now belongs to the entry. One reservation fewer and one
    // entry more leave the total unchanged.
    reservation.registry_ = nullptr;
    --reserved_;
  }
  if (replaced) {
    core::log::info(texts::kLogTunnel, texts::kTunnelReplaced, {{"slug", slug}});
    replaced->close(false);
  }
  return tunnel;
}

void TunnelRegistry::remove(std::string_view slug, const Tunnel* tunnel) {
  std::lock_guard lock(mutex_);
  const Place place = place_of(slug);
  Table& entries = table(place.keyed);
  auto it = entries.find(place.name);
  // A replaced tunnel may end after its successor has taken the same name; comparing pointers
  // keeps it from removing the successor.
  if (it == entries.end() || it->second.tunnel.get() != tunnel) return;
  release_address(it->second.address);
  entries.erase(it);
}

std::shared_ptr<Tunnel> TunnelRegistry::find(std::string_view slug) const {
  std::lock_guard lock(mutex_);
  const Place place = place_of(slug);
  const Table& entries = table(place.keyed);
  auto it = entries.find(place.name);
  return it == entries.end() ? nullptr : it->second.tunnel;
}

// Returns shared pointers copied under the lock, so the caller can act on the tunnels without
// holding it, even if they are removed meanwhile.
std::vector<std::shared_ptr<Tunnel>> TunnelRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Tunnel>> all;
  all.reserve(keyed_.size() + keyless_.size());
  for (const Table* entries : {&keyed_, &keyless_}) {
    for (const auto& [name, entry] : *entries) all.push_back(entry.tunnel);
  }
  return all;
}

std::size_t TunnelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return keyed_.size() + keyless_.size();
}

}  // namespace quillet::relay
