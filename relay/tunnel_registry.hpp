#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/slug_leases.hpp"

// The live tunnels by slug, the bounds on how many there may be (in all,
// and from one address), and who may have which slug: a slug leased to a
// host's key goes to that key alone (see SlugLeases).
namespace quillet::relay {

class Tunnel;

class TunnelRegistry {
 public:
  // `leases` may be absent (no slug is then bound to a key); when given it
  // outlives the registry.
  explicit TunnelRegistry(std::size_t max_tunnels,
                          std::size_t max_per_address = std::numeric_limits<std::size_t>::max(),
                          SlugLeases* leases = nullptr)
      : max_tunnels_(max_tunnels), max_per_address_(max_per_address), leases_(leases) {}
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  // A place for one more tunnel from `address`, held from its upgrade until
  // it registers or fails; released when dropped unless a tunnel took it,
  // and then when that tunnel leaves.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), address_(std::move(other.address_)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

   private:
    friend class TunnelRegistry;
    Reservation(TunnelRegistry* registry, std::string address)
        : registry_(registry), address_(std::move(address)) {}
    TunnelRegistry* registry_;
    std::string address_;
  };

  enum class Refusal { Full, AddressFull };
  // Nothing when the registry is full (tunnels and reservations together),
  // or `address` holds its share of it; `why` then says which.
  std::optional<Reservation> reserve(std::string_view address = {}, Refusal* why = nullptr);

  // Who a registering host proved to be: the hash of its key (key_hash),
  // and, for a host that proved a signing key and named the bare key it
  // used to send, that bare key's hash: whatever it held passes to `key`.
  struct Identity {
    std::string key;
    std::optional<std::string> former;
  };
  using LeaseRefusal = SlugLeases::Refusal;

  // Grants a slug and enters the tunnel that `make_tunnel` builds under it
  // (called under the registry's lock, once the slug is decided). A
  // `desired` slug that is too long is first shortened (fitted_slug).
  // Without an identity: `desired` when it is a valid slug that no live
  // tunnel and no lease holds; else `desired` with the first such suffix
  // ("-2", "-3", …); a drawn slug when `desired` is absent or no valid
  // slug. With one: the slug its key (or its former key) holds already,
  // even when `desired` names another (the host's devices know that one);
  // else `desired` unless a live tunnel of another key, or another key's
  // lease, holds it; else a drawn one. The slug granted is then leased to
  // the key, and a live tunnel of the same key that still held it (a host
  // whose connection dropped unseen) is closed. When no lease can be made
  // the host is refused, never served unbound: its slug would be anyone's
  // once its tunnel dropped.
  std::expected<std::shared_ptr<Tunnel>, LeaseRefusal> add(
      Reservation reservation, const std::optional<std::string>& desired, const std::optional<Identity>& identity,
      const std::function<std::shared_ptr<Tunnel>()>& make_tunnel);
  // Frees the slug if `tunnel` still holds it; a key's lease runs on from
  // now.
  void remove(const std::string& slug, const Tunnel* tunnel);

  std::shared_ptr<Tunnel> find(std::string_view slug) const;
  std::vector<std::shared_ptr<Tunnel>> all() const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  struct Entry {
    std::shared_ptr<Tunnel> tunnel;
    std::string address;
    std::optional<std::string> key;
  };
  // With the lock held.
  bool usable(const std::string& slug, const std::optional<Identity>& identity) const;
  std::string free_slug(const std::optional<std::string>& desired, const std::optional<Identity>& identity) const;
  void release_address(const std::string& address);

  const std::size_t max_tunnels_;
  const std::size_t max_per_address_;
  SlugLeases* const leases_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tunnels_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> per_address_;  // tunnels and reservations
  std::size_t reserved_ = 0;
};

}  // namespace quillet::relay
