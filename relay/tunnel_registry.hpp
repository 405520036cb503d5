#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The live tunnels by slug, and the bound on how many there may be.
namespace quillet::relay {

class Tunnel;

class TunnelRegistry {
 public:
  explicit TunnelRegistry(std::size_t max_tunnels) : max_tunnels_(max_tunnels) {}
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;

  // A place for one more tunnel, held from its upgrade until it registers
  // or fails; released when dropped unless a tunnel took it.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

   private:
    friend class TunnelRegistry;
    explicit Reservation(TunnelRegistry* registry) : registry_(registry) {}
    TunnelRegistry* registry_;
  };

  // Nothing when the registry is full (tunnels and reservations together).
  std::optional<Reservation> reserve();

  // Enters `tunnel` under a slug and grants it the slug: `desired` when it is
  // a valid slug no live tunnel holds; `desired` with the first free suffix
  // ("-2", "-3", …) when one does; a drawn slug when `desired` is absent or
  // not a valid slug.
  std::string add(Reservation reservation, const std::optional<std::string>& desired,
                  const std::shared_ptr<Tunnel>& tunnel);
  // Frees the slug if `tunnel` still holds it.
  void remove(const std::string& slug, const Tunnel* tunnel);

  std::shared_ptr<Tunnel> find(std::string_view slug) const;
  std::vector<std::shared_ptr<Tunnel>> all() const;
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::string free_slug(const std::optional<std::string>& desired) const;

  const std::size_t max_tunnels_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>, Hash, std::equal_to<>> tunnels_;
  std::size_t reserved_ = 0;
};

}  // namespace quillet::relay
