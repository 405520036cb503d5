#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "relay/limits.hpp"

// Which host holds which slug: a host that proves a key of its own when it
// registers is given its slug for a long lease, kept in an SQLite file, so
// that neither a dropped tunnel nor a restart of the relay lets anyone else
// take the slug and with it the requests of the host's devices. Only a
// hash of each key is kept. Not thread-safe: the tunnel registry calls it
// under its lock.
namespace quillet::relay {

// What is kept of a host's key: its SHA-256 in hexadecimal.
std::string key_hash(std::string_view host_key);

class SlugLeases {
 public:
  // Seconds since the epoch: leases outlive the process, so they run on
  // the wall clock.
  using Clock = std::function<std::int64_t()>;

  // Opens (or creates) the lease file; its folder is made when missing.
  static std::expected<SlugLeases, std::string> open(const std::filesystem::path& file, Duration lease,
                                                     std::size_t max_leases, Clock clock = system_seconds);
  static std::int64_t system_seconds();

  // The key hash whose lease on `slug` has not run out. A file that cannot
  // be read answers as if a stranger held it, so that no slug is handed
  // out on a guess.
  std::optional<std::string> holder(std::string_view slug);
  // The slug whose lease `hash` holds.
  std::optional<std::string> slug_of(std::string_view hash);
  // Leases `slug` to `hash` for a full lease from now; the key's lease on
  // any other slug ends. False when the file holds max_leases leases that
  // have not run out, or cannot be written.
  bool bind(std::string_view slug, std::string_view hash);
  // Leases that have not run out.
  std::size_t size();

 private:
  SlugLeases(core::sqlite::Database db, Duration lease, std::size_t max_leases, Clock clock)
      : db_(std::move(db)), lease_(lease), max_leases_(max_leases), clock_(std::move(clock)) {}
  void forget_expired(std::int64_t now);

  core::sqlite::Database db_;
  Duration lease_;
  std::size_t max_leases_;
  Clock clock_;
};

// The hash no key has: what holder() answers when the file cannot be read.
inline constexpr std::string_view kUnreadableHolder = "unreadable";

}  // namespace quillet::relay
