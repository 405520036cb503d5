#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Records the SQL statements that run on every SQLite connection opened
// while a recorder lives: an automatic extension puts a statement trace on
// each new connection. A test holds with it how many statements an
// operation costs, without reaching into the code that runs them. One
// recorder at a time; connections opened meanwhile keep their trace but
// record nothing once it is gone.
namespace quillet::test_support {

class SqlStatements {
 public:
  SqlStatements() {
    std::lock_guard lock(shared().mutex);
    shared().recording = true;
    shared().seen.clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  SqlStatements(const SqlStatements&) = delete;
  SqlStatements& operator=(const SqlStatements&) = delete;
  ~SqlStatements() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    std::lock_guard lock(shared().mutex);
    shared().recording = false;
    shared().seen.clear();
  }

  // The statements run since the last take, in order, as their SQL text.
  std::vector<std::string> take() {
    std::lock_guard lock(shared().mutex);
    return std::exchange(shared().seen, {});
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool recording = false;
    std::vector<std::string> seen;
  };
  static Shared& shared() {
    static Shared instance;
    return instance;
  }

  static int trace(unsigned, void*, void*, void* sql) {
    std::lock_guard lock(shared().mutex);
    if (shared().recording) shared().seen.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &trace, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace quillet::test_support
