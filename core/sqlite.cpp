#include "core/sqlite.hpp"

#include <utility>

namespace quillet::core::sqlite {
namespace {

CoreError error_of(sqlite3* db) { return CoreError::sqlite(sqlite3_errmsg(db)); }

bool only_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

// ---- Statement ------------------------------------------------------------

Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return {};
  return std::unexpected(error_of(db_));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text must stay ''.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check(sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  return check(sqlite3_bind_null(stmt_.get(), index));
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(*text));
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_));
}

Result<void> Statement::run() {
  for (;;) {
    const Result<bool> row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

Result<void> Statement::reset() {
  // sqlite3_reset repeats the failure of the last step, which that step has
  // already reported; the statement is reset either way.
  sqlite3_reset(stmt_.get());
  return check(sqlite3_clear_bindings(stmt_.get()));
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_.get(), index); }

std::optional<std::string> Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_.get(), index);
  if (text == nullptr) return std::nullopt;  // NULL (or out of memory)
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

// ---- Transaction ------------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (e.g. a full disk).
  if (db_ != nullptr && sqlite3_get_autocommit(db_->handle()) == 0) {
    (void)db_->exec("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (db == nullptr) return std::unexpected(CoreError::sqlite("transaction already finished"));
  Result<void> committed = db->exec("COMMIT");
  // A failed COMMIT (a deferred constraint, a busy reader) leaves the
  // transaction open; it must not linger holding the write lock.
  if (!committed && sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
  return committed;
}

// ---- Database ---------------------------------------------------------------

Result<Database> Database::open(const std::filesystem::path& path, int flags,
                                std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every path, also after a failed open
  if (raw == nullptr) return std::unexpected(CoreError::sqlite(sqlite3_errstr(rc)));
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw));
  if (sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())) != SQLITE_OK) {
    return std::unexpected(error_of(raw));
  }
  return db;
}

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  const std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
  if (rc == SQLITE_OK) return {};
  return std::unexpected(CoreError::sqlite(message != nullptr ? message : sqlite3_errstr(rc)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (only_space(sql)) return std::unexpected(CoreError::sqlite("no SQL statement to prepare"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement statement(db_.get(), raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_.get()));
  if (raw == nullptr) return std::unexpected(CoreError::sqlite("no SQL statement to prepare"));
  // Only one statement per call: anything after it but blanks, semicolons
  // and comments is refused rather than silently ignored.
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  while (!only_space(rest)) {
    sqlite3_stmt* next = nullptr;
    const char* next_tail = nullptr;
    const int next_rc =
        sqlite3_prepare_v2(db_.get(), rest.data(), static_cast<int>(rest.size()), &next, &next_tail);
    sqlite3_finalize(next);
    if (next_rc != SQLITE_OK || next != nullptr) {
      return std::unexpected(CoreError::sqlite("more than one SQL statement in one prepare"));
    }
    if (next_tail == rest.data()) break;
    rest = rest.substr(static_cast<std::size_t>(next_tail - rest.data()));
  }
  return statement;
}

Result<Transaction> Database::begin() {
  if (Result<void> begun = exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return Transaction(this);
}

}  // namespace quillet::core::sqlite
