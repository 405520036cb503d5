#include "relay/slug_leases.hpp"

#include <openssl/sha.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/codes.hpp"
#include "core/log.hpp"
#include "relay/texts.hpp"

namespace quillet::relay {

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS slug_leases ("
    " slug TEXT PRIMARY KEY NOT NULL,"
    " key_hash TEXT NOT NULL,"
    " expires INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS slug_leases_by_key ON slug_leases(key_hash);"
    "CREATE INDEX IF NOT EXISTS slug_leases_by_expiry ON slug_leases(expires);";

void log_failure(const core::CoreError& error) {
  core::log::warn(texts::kLogTunnel, texts::kLeaseFileFailed, {{"error", error.message()}});
}

}  // namespace

std::string key_hash(std::string_view host_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(host_key.data()), host_key.size(), digest.data());
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::int64_t SlugLeases::system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<SlugLeases, std::string> SlugLeases::open(const std::filesystem::path& file, Duration lease,
                                                        std::size_t max_leases, Clock clock) {
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(fmt::format(texts::kLeaseFileOpen, file.string(), error.message()));
  auto db = core::sqlite::Database::open(file);
  if (!db) return std::unexpected(fmt::format(texts::kLeaseFileOpen, file.string(), db.error().message()));
  // Hashes of keys only, but still nobody else's business.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               error);
  if (auto made = db->exec(kSchema); !made) {
    return std::unexpected(fmt::format(texts::kLeaseFileOpen, file.string(), made.error().message()));
  }
  return SlugLeases(std::move(*db), lease, max_leases, std::move(clock));
}

std::optional<std::string> SlugLeases::holder(std::string_view slug) {
  auto query = db_.prepare("SELECT key_hash FROM slug_leases WHERE slug = ?1 AND expires > ?2");
  if (!query || !query->bind(1, slug) || !query->bind(2, clock_())) {
    if (!query) log_failure(query.error());
    return std::string(kUnreadableHolder);
  }
  auto row = query->step();
  if (!row) {
    log_failure(row.error());
    return std::string(kUnreadableHolder);
  }
  if (!*row) return std::nullopt;
  return query->column_text(0);
}

std::optional<std::string> SlugLeases::slug_of(std::string_view hash) {
  auto query = db_.prepare("SELECT slug FROM slug_leases WHERE key_hash = ?1 AND expires > ?2");
  if (!query || !query->bind(1, hash) || !query->bind(2, clock_())) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  return query->column_text(0);
}

void SlugLeases::forget_expired(std::int64_t now) {
  auto sweep = db_.prepare("DELETE FROM slug_leases WHERE expires <= ?1");
  if (sweep && sweep->bind(1, now)) (void)sweep->run();
}

std::size_t SlugLeases::size() {
  auto query = db_.prepare("SELECT COUNT(*) FROM slug_leases WHERE expires > ?1");
  if (!query || !query->bind(1, clock_())) return 0;
  auto row = query->step();
  return row && *row ? static_cast<std::size_t>(query->column_int64(0)) : 0;
}

bool SlugLeases::bind(std::string_view slug, std::string_view hash) {
  const std::int64_t now = clock_();
  const std::int64_t expires = now + std::chrono::duration_cast<std::chrono::seconds>(lease_).count();
  auto transaction = db_.begin();
  if (!transaction) {
    log_failure(transaction.error());
    return false;
  }
  forget_expired(now);
  const bool renewal = holder(slug) == std::string(hash);
  if (!renewal && size() >= max_leases_) return false;
  auto others = db_.prepare("DELETE FROM slug_leases WHERE key_hash = ?1 AND slug <> ?2");
  auto upsert = db_.prepare(
      "INSERT INTO slug_leases (slug, key_hash, expires) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(slug) DO UPDATE SET key_hash = excluded.key_hash, expires = excluded.expires");
  const bool written = others && others->bind(1, hash) && others->bind(2, slug) && others->run() && upsert &&
                       upsert->bind(1, slug) && upsert->bind(2, hash) && upsert->bind(3, expires) &&
                       upsert->run() && transaction->commit();
  if (!written) core::log::warn(texts::kLogTunnel, texts::kLeaseFileFailed, {{"slug", std::string(slug)}});
  return written;
}

}  // namespace quillet::relay
