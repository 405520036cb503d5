#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "relay/lease_file.hpp"
#include "relay/limits.hpp"

// Which host holds which slug: a host that proves a key of its own when it
// registers is given its slug for a long lease, so that neither a dropped
// tunnel nor a restart of the relay lets anyone else take the slug and with
// it the requests of the host's devices. Only a hash of each key is kept.
//
// The leases live in memory and are answered from there; the lease file
// (LeaseFile) gets every change on a thread of its own, and a renewal only
// once less than half of the lease is left in the file. Not thread-safe:
// the tunnel registry calls it under its lock, which nothing here holds
// for longer than a few map operations.
namespace quillet::relay {

// What is kept of a host's key: its SHA-256 in hexadecimal.
std::string key_hash(std::string_view host_key);

class SlugLeases {
 public:
  // Seconds since the epoch: leases outlive the process, so they run on
  // the wall clock.
  using Clock = std::function<std::int64_t()>;

  struct Bounds {
    Duration lease = Limits{}.slug_lease;
    std::size_t max_leases = Limits{}.max_leases;
    // New leases that one party (an address, an IPv6 /64) may make within
    // one `new_lease_window`.
    std::size_t max_new_per_party = Limits{}.max_new_leases_per_address;
    Duration new_lease_window = Limits{}.new_lease_window;
  };
  static Bounds bounds(const Limits& limits) {
    return {limits.slug_lease, limits.max_leases, limits.max_new_leases_per_address, limits.new_lease_window};
  }

  // Opens (or creates) the lease file and reads its leases; its folder is
  // made when missing.
  static std::expected<SlugLeases, std::string> open(const std::filesystem::path& file, Bounds bounds,
                                                     Clock clock = system_seconds);
  static std::int64_t system_seconds();
  SlugLeases(SlugLeases&&) noexcept = default;
  SlugLeases& operator=(SlugLeases&&) noexcept = default;
  // Writes every renewal the file has not seen yet: a relay that stops
  // keeps each lease as long as it ran.
  ~SlugLeases();

  // The key hash whose lease on `slug` has not run out.
  std::optional<std::string> holder(std::string_view slug) const;
  // The slug whose lease `hash` holds.
  std::optional<std::string> slug_of(std::string_view hash) const;

  // Why no new lease could be made.
  enum class Refusal {
    Full,       // max_leases leases run, none of them out
    PartyFull,  // the party made max_new_per_party within the window
    Unsaved,    // the lease file cannot be written
  };
  // Leases `slug` to `hash` for a full lease from now. A renewal (`hash`
  // holds `slug` already) is never refused. Anything else is a new lease,
  // made by `party`, and ends the key's lease on any other slug; a lease of
  // another key on `slug` (only ever the host's own former key) passes to
  // `hash` without counting as new.
  std::expected<void, Refusal> bind(const std::string& slug, const std::string& hash, std::string_view party);
  // Leases that have not run out.
  std::size_t size();
  // Waits until the file holds every change written so far (renewals
  // that wait for their half-time are not); false when a write failed
  // first.
  bool flush();

 private:
  struct Lease {
    std::string key;
    std::int64_t expires = 0;
    std::int64_t stored = 0;  // the expiry the file holds
  };
  struct PartyWindow {
    std::int64_t started = 0;
    std::size_t made = 0;
  };
  SlugLeases(std::unique_ptr<LeaseFile> file, Bounds bounds, Clock clock);
  std::int64_t seconds(Duration duration) const;
  void forget_expired(std::int64_t now);
  void forget(std::string_view slug);
  // Enters a lease on a slug that holds none.
  void set(const std::string& slug, Lease lease);
  // Whether `party` may make a new lease now; counts it when it may.
  bool count_new(std::string_view party, std::int64_t now);
  // Writes every lease whose expiry the file has not seen.
  void store_renewals();

  std::unique_ptr<LeaseFile> file_;
  Bounds bounds_;
  Clock clock_;
  // The leases own their slugs and keys; the two indexes view them (a
  // node of an unordered_map stays where it is), so a lease costs its two
  // texts once.
  std::unordered_map<std::string, Lease> by_slug_;
  std::unordered_map<std::string_view, std::string_view> slug_by_key_;
  std::set<std::pair<std::int64_t, std::string_view>> by_expiry_;
  std::unordered_map<std::string, PartyWindow> windows_;
  // The parties' windows in the order they began: they end in that order.
  std::deque<std::pair<std::int64_t, std::string>> window_order_;
};

}  // namespace quillet::relay
