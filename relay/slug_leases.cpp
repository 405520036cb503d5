/*
 * Keeps which key holds which slug and until when, in memory with a file behind it. by_slug_ holds
 * the leases, by_expiry_ orders them by their end, and slug_by_key_ finds a key's slug; set() and
 * forget() change all three together, so changes of slug, key or expiry must go through them.
 * bind() drops expired leases first, then renews, hands over or creates one. open() rebuilds the
 * maps from the file, and the destructor writes the renewals held back until then.
 */
#include "relay/slug_leases.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/codes.hpp"

namespace quillet::relay {

std::string key_hash(std::string_view host_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(host_key.data()), host_key.size(), digest.data());
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::int64_t SlugLeases::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SlugLeases::SlugLeases(std::unique_ptr<LeaseFile> file, Bounds bounds, Clock clock)
    : file_(std::move(file)), bounds_(bounds), clock_(std::move(clock)) {}

std::expected<SlugLeases, std::string> SlugLeases::open(const std::filesystem::path& file, Bounds bounds,
                                                        Clock clock) {
  std::vector<LeaseFile::Row> rows;
  auto opened = LeaseFile::open(file, clock(), rows);
  if (!opened) return std::unexpected(opened.error());
  SlugLeases leases(std::move(*opened), bounds, std::move(clock));
  // A key holds one slug; should the file hold more, the lease that runs
  // longest stands.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.expires > b.expires; });
  for (auto& row : rows) {
    if (leases.slug_by_key_.contains(row.key_hash)) {
      leases.file_->erase(std::move(row.slug));
      continue;
    }
    // `stored` is the expiry the file holds and `expires` the one in force; they start out equal.
    leases.set(row.slug, Lease{std::move(row.key_hash), row.expires, row.expires});
  }
  return leases;
}

SlugLeases::~SlugLeases() {
  // Moving the object out of open() leaves the source without a file, and its destructor must then
  // do nothing.
  if (file_) store_renewals();
}

std::int64_t SlugLeases::seconds(Duration duration) const {
  // A duration under a second would round to 0 and make a lease end as it begins, so 500 ms counts
  // as 1 s.
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

void SlugLeases::set(const std::string& slug, Lease lease) {
  const auto [it, entered] = by_slug_.emplace(slug, std::move(lease));
  // An existing entry is left untouched, which is why bind() calls forget() before it sets a
  // changed lease.
  if (!entered) return;
  by_expiry_.emplace(it->second.expires, it->first);
  // A view of another lease's key must not stay behind as the map's key.
  slug_by_key_.erase(it->second.key);
  slug_by_key_.emplace(it->second.key, it->first);
}

void SlugLeases::forget(std::string_view slug) {
  const auto it = by_slug_.find(std::string(slug));
  if (it == by_slug_.end()) return;
  by_expiry_.erase({it->second.expires, it->first});
  // The key's entry is removed only while it still names this slug, since set() may have pointed
  // it at another one.
  if (auto held = slug_by_key_.find(it->second.key); held != slug_by_key_.end() && held->second == it->first) {
    slug_by_key_.erase(held);
  }
  // Erased last, because the lookups above use this entry's strings.
  by_slug_.erase(it);
}

// Leases that ran out are taken back first, before anything counts them.
void SlugLeases::forget_expired(std::int64_t now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    // A copy is needed: forget() removes the entry this text is read from, and the file still
    // needs the slug afterwards.
    std::string slug(by_expiry_.begin()->second);
    forget(slug);
    file_->erase(std::move(slug));
  }
}

std::optional<std::string> SlugLeases::holder(std::string_view slug) const {
  const auto it = by_slug_.find(std::string(slug));
  // An expired lease may still be in the map, as only bind() and size() clear them out. One that
  // ends exactly now counts as expired, as in forget_expired().
  if (it == by_slug_.end() || it->second.expires <= clock_()) return std::nullopt;
  return it->second.key;
}

std::optional<std::string> SlugLeases::slug_of(std::string_view hash) const {
  const auto it = slug_by_key_.find(hash);
  if (it == slug_by_key_.end()) return std::nullopt;
  const auto lease = by_slug_.find(std::string(it->second));
  if (lease == by_slug_.end() || lease->second.expires <= clock_()) return std::nullopt;
  return std::string(it->second);
}

std::size_t SlugLeases::size() {
  forget_expired(clock_());
  return by_slug_.size();
}

bool SlugLeases::count_new(std::string_view party, std::int64_t now) {
  const std::int64_t window = seconds(bounds_.new_lease_window);
  // Windows are queued in the order they start, so the oldest is in front. One of 3600 s begun at
  // 1000 closes at 4600, and the party's next new lease opens another with a count of zero.
  while (!window_order_.empty() && window_order_.front().first + window <= now) {
    const auto& [started, ended] = window_order_.front();
    if (auto it = windows_.find(ended); it != windows_.end() && it->second.started == started) windows_.erase(it);
    window_order_.pop_front();
  }
  auto [it, fresh] = windows_.try_emplace(std::string(party), PartyWindow{now, 0});
  if (fresh) window_order_.emplace_back(now, it->first);
  // A refused attempt is not counted and does not prolong the window.
  if (it->second.made >= bounds_.max_new_per_party) return false;
  ++it->second.made;
  return true;
}

std::expected<void, SlugLeases::Refusal> SlugLeases::bind(const std::string& slug, const std::string& hash,
                                                          std::string_view party) {
  const std::int64_t now = clock_();
  const std::int64_t lease = seconds(bounds_.lease);
  forget_expired(now);
  const auto held = by_slug_.find(slug);
  if (held != by_slug_.end() && held->second.key == hash) {
    // A renewal is written only once the file's lease is half gone: a host
    // that comes and goes all day costs the disk nothing.
    Lease renewed = held->second;
    renewed.expires = now + lease;
    // With a lease of 100 s stored until 1100, a renewal at 1040 leaves 60 s in the file and is
    // kept in memory only; one at 1051 leaves 49 s and is written as 1151.
    if (renewed.stored - now < lease / 2) {
      renewed.stored = renewed.expires;
      file_->put({slug, hash, renewed.expires});
    }
    forget(slug);
    set(slug, std::move(renewed));
    return {};
  }
  // A slug held under another key is not refused here: its lease passes to `hash`, and as the
  // total does not grow, the bounds below are skipped.
  const bool passes_on = held != by_slug_.end();  // the host's former key's lease
  if (!passes_on) {
    if (file_->failing()) return std::unexpected(Refusal::Unsaved);
    // The lease the key gives up makes room for the new one: at a bound of 100 with 100 leases, a
    // key that already holds one may still move.
    const std::size_t ending = slug_by_key_.contains(hash) ? 1 : 0;  // the key's lease elsewhere
    if (by_slug_.size() - ending >= bounds_.max_leases) return std::unexpected(Refusal::Full);
    // Asked last because it counts the attempt; a refusal for the file or the total must not use
    // up the party's allowance.
    if (!count_new(party, now)) return std::unexpected(Refusal::PartyFull);
  }
  // Keeps to one slug per key. This cannot be `slug` itself, as that case was answered as a
  // renewal above.
  if (auto other = slug_by_key_.find(hash); other != slug_by_key_.end()) {
    std::string ended(other->second);
    forget(ended);
    file_->erase(std::move(ended));
  }
  forget(slug);
  set(slug, Lease{hash, now + lease, now + lease});
  file_->put({slug, hash, now + lease});
  return {};
}

// Without this a restart would bring back the older expiry: in the example of bind(), 1100 instead
// of the 1140 granted at 1040.
void SlugLeases::store_renewals() {
  for (const auto& [slug, lease] : by_slug_) {
    if (lease.stored != lease.expires) file_->put({slug, lease.key, lease.expires});
  }
  for (auto& [slug, lease] : by_slug_) lease.stored = lease.expires;
}

bool SlugLeases::flush() { return file_->flush(); }

}  // namespace quillet::relay
