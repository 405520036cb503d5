/*
 * Keeps slug leases in an SQLite table that a thread of its own writes to. Opening prepares the
 * file, deletes expired rows and reads the rest, all before that thread starts. After that, put
 * and erase only note the latest change per slug and signal, and the thread writes what has
 * gathered in one transaction. Counters of changes noted and written, under the same mutex, let
 * flush wait for what came before it.
 */
#include "relay/lease_file.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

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

std::string open_error(const std::filesystem::path& file, const std::string& reason) {
  return fmt::format(texts::kLeaseFileOpen, file.string(), reason);
}

}  // namespace

// The thread may enter run() before this constructor returns, so everything run() uses must be
// initialized before writer_.
LeaseFile::LeaseFile(core::sqlite::Database db) : db_(std::move(db)), writer_([this] { run(); }) {}

std::expected<std::unique_ptr<LeaseFile>, std::string> LeaseFile::open(const std::filesystem::path& file,
                                                                       std::int64_t now, std::vector<Row>& rows) {
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(open_error(file, error.message()));
  auto db = core::sqlite::Database::open(file);
  if (!db) return std::unexpected(open_error(file, db.error().message()));
  // Hashes of keys only, but still nobody else's business.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               error);
  if (auto made = db->exec(kSchema); !made) return std::unexpected(open_error(file, made.error().message()));
  // A lease that expires at this very moment is over: with now at 100, a row with 100 goes and one
  // with 101 stays.
  auto sweep = db->prepare("DELETE FROM slug_leases WHERE expires <= ?1");
  if (!sweep) return std::unexpected(open_error(file, sweep.error().message()));
  auto swept = sweep->bind(1, now);
  if (swept) swept = sweep->run();
  if (!swept) return std::unexpected(open_error(file, swept.error().message()));
  auto query = db->prepare("SELECT slug, key_hash, expires FROM slug_leases");
  if (!query) return std::unexpected(open_error(file, query.error().message()));
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(open_error(file, row.error().message()));
    if (!*row) break;
    rows.push_back({query->column_text(0).value_or(""), query->column_text(1).value_or(""), query->column_int64(2)});
  }
  return std::unique_ptr<LeaseFile>(new LeaseFile(std::move(*db)));
}

// The writer still tries to write what is pending. A write that fails while stopping ends the
// thread, so that the join does not wait on endless retries.
LeaseFile::~LeaseFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void LeaseFile::put(Row row) {
  {
    std::lock_guard lock(mutex_);
    // The key needs a string of its own: moving row.slug into it would leave the stored row
    // without its slug.
    std::string slug = row.slug;
    pending_.insert_or_assign(std::move(slug), std::move(row));
    ++changes_;
  }
  changed_.notify_all();
}

void LeaseFile::erase(std::string slug) {
  {
    std::lock_guard lock(mutex_);
    // An empty optional stands for a delete, and replaces a put of the same slug that is not yet
    // written.
    pending_.insert_or_assign(std::move(slug), std::nullopt);
    ++changes_;
  }
  changed_.notify_all();
}

bool LeaseFile::flush() {
  std::unique_lock lock(mutex_);
  // Later changes are not waited for. With changes_ at 7, the wait ends once written_ reaches 7 or
  // another write fails, and the result tells whether 7 was reached.
  const std::uint64_t target = changes_;
  const std::uint64_t failures = failures_;
  changed_.wait(lock, [&] { return written_ >= target || failures_ != failures; });
  return written_ >= target;
}

void LeaseFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // The wait ends with nothing pending only when stopping.
    if (pending_.empty()) break;
    auto batch = std::exchange(pending_, {});
    // Read under the lock that took the batch, so changes made during the write are not counted as
    // written.
    const std::uint64_t taken = changes_;
    // Unlocked so that put and erase do not wait for the disk.
    lock.unlock();
    const std::optional<std::string> failure = write(batch);
    lock.lock();
    if (!failure) {
      written_ = taken;
      if (failing_.exchange(false)) core::log::info(texts::kLogTunnel, texts::kLeaseFileWritten);
      changed_.notify_all();
      continue;
    }
    // Changes made meanwhile are newer than the batch's.
    for (auto& [slug, row] : batch) pending_.try_emplace(slug, std::move(row));
    ++failures_;
    // Only a change of state is logged: one warning when writes start to fail, one message when
    // they work again.
    if (!failing_.exchange(true)) core::log::warn(texts::kLogTunnel, texts::kLeaseFileFailed, {{"error", *failure}});
    changed_.notify_all();
    if (stopping_) break;
    // New changes do not cut this pause short; they gather in pending_ for the next try.
    changed_.wait_for(lock, kRetryWait, [&] { return stopping_; });
  }
  if (!pending_.empty()) {
    core::log::warn(texts::kLogTunnel, texts::kLeaseFileUnwritten, {{"leases", std::to_string(pending_.size())}});
  }
}

// Gives the error's text, or nothing on success. The commit comes after the last row, so a batch
// that fails part way is not committed and run() can put all of it back.
std::optional<std::string> LeaseFile::write(const std::map<std::string, std::optional<Row>>& batch) {
  auto transaction = db_.begin();
  if (!transaction) return transaction.error().message();
  auto upsert = db_.prepare(
      "INSERT INTO slug_leases (slug, key_hash, expires) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(slug) DO UPDATE SET key_hash = excluded.key_hash, expires = excluded.expires");
  if (!upsert) return upsert.error().message();
  auto remove = db_.prepare("DELETE FROM slug_leases WHERE slug = ?1");
  if (!remove) return remove.error().message();
  for (const auto& [slug, row] : batch) {
    auto& statement = row ? *upsert : *remove;
    auto done = statement.bind(1, std::string_view(slug));
    if (done && row) done = statement.bind(2, std::string_view(row->key_hash));
    if (done && row) done = statement.bind(3, row->expires);
    if (done) done = statement.run();
    // Reset so that the statement can be bound again for the next slug.
    if (done) done = statement.reset();
    if (!done) return done.error().message();
  }
  if (auto committed = transaction->commit(); !committed) return committed.error().message();
  return std::nullopt;
}

}  // namespace quillet::relay
