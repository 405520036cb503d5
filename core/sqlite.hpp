#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// A small RAII layer over SQLite's C API. Every failure is a
// CoreError::Sqlite carrying SQLite's own message. Values reach SQL only as
// bound parameters.
namespace quillet::core::sqlite {

template <class T>
using Result = std::expected<T, CoreError>;

class Statement {
 public:
  Result<void> bind(int index, std::string_view text);  // 1-based, like SQLite
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, const std::optional<std::string>& text);  // NULL when empty
  // Advances: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();
  Result<void> reset();  // also clears the bindings

  int column_type(int index) const;  // SQLITE_TEXT, SQLITE_NULL, …
  std::optional<std::string> column_text(int index) const;  // nullopt for NULL
  std::int64_t column_int64(int index) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check(int rc) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Database;

// Rolls back on destruction unless committed. A failed COMMIT rolls back too.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  static constexpr int kDefaultFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  static Result<Database> open(const std::filesystem::path& path, int flags = kDefaultFlags,
                               std::chrono::milliseconds busy_timeout = kBusyTimeout);

  // Runs SQL text that takes no parameters (schema, pragmas, BEGIN/COMMIT).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // BEGIN IMMEDIATE: takes the write lock up front, waiting up to the busy timeout.
  Result<Transaction> begin();

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace quillet::core::sqlite
