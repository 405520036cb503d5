#pragma once

#include <cstddef>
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

// The live tunnels by slug, the bounds on how many there may be (in all,
// and from one address), and who gets which slug: a host that proved its
// key the slug that carries the key's fingerprint (slug.hpp), any other
// host a slug of another form. Nothing outlives a tunnel, so nothing about
// binding can be filled, lost in a crash, or told apart between nodes.
namespace quillet::relay {

class Tunnel;

class TunnelRegistry {
 public:
  explicit TunnelRegistry(std::size_t max_tunnels,
                          std::size_t max_per_address = std::numeric_limits<std::size_t>::max())
      : max_tunnels_(max_tunnels), max_per_address_(max_per_address) {}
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

  // Grants a slug and enters the tunnel that `make_tunnel` builds under it
  // (called under the registry's lock, once the slug is decided).
  // With the `fingerprint` of the key its host proved: keyed_slug(desired,
  // fingerprint), whatever else holds what; a live tunnel of the same key
  // (a host whose connection dropped unseen, under this name or a former
  // one) is closed. Without one: `desired` (shortened by fitted_slug when
  // too long) when no live tunnel holds it and it is not of the keyed form;
  // else `desired` with the first such suffix ("-2", "-3", …); a drawn slug
  // when `desired` is absent or no valid slug.
  std::shared_ptr<Tunnel> add(Reservation reservation, const std::optional<std::string>& desired,
                              const std::optional<std::string>& fingerprint,
                              const std::function<std::shared_ptr<Tunnel>()>& make_tunnel);
  // Frees the slug if `tunnel` still holds it.
  void remove(std::string_view slug, const Tunnel* tunnel);

  // The tunnel a public request for `slug` reaches: for a slug of the keyed
  // form the tunnel of its fingerprint, whatever its label; for any other
  // the keyless tunnel of exactly that slug.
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
  };
  using Table = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  // Where `slug`'s tunnel stands: under its fingerprint among the keyed,
  // else under itself among the keyless.
  struct Place {
    bool keyed;
    std::string_view name;
  };
  static Place place_of(std::string_view slug);
  Table& table(bool keyed) { return keyed ? keyed_ : keyless_; }
  const Table& table(bool keyed) const { return keyed ? keyed_ : keyless_; }
  std::string keyless_slug(const std::optional<std::string>& desired) const;
  bool free_for_keyless(const std::string& slug) const;
  void release_address(const std::string& address);

  const std::size_t max_tunnels_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;
  Table keyed_;    // by the fingerprint of the host's key
  Table keyless_;  // by slug
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> per_address_;  // tunnels and reservations
  std::size_t reserved_ = 0;
};

}  // namespace quillet::relay
