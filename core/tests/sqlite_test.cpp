/*
 * Exercises the SQLite wrapper against real database files: binding values, preparing, opening,
 * running scripts and transactions. The fixture gives a test its own folder and one file path, so
 * opening twice yields two connections that compete for the same locks. Tests look at effects
 * through row counts, SQLite's autocommit flag and a second connection, not just at returned
 * results. Failures are compared with SQLite's own message text, so a library that words them
 * differently would break those checks.
 */
#include "core/sqlite.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

namespace quillet::core::sqlite {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

class SqliteTest : public testing::Test {
 protected:
  // Opens a new connection to the fixture's file on each call. A timeout of 0ms makes a held lock
  // show up at once instead of being waited for.
  Database open(std::chrono::milliseconds busy_timeout = Database::kBusyTimeout) {
    auto db = Database::open(file_, Database::kDefaultFlags, busy_timeout);
    if (!db) {
      // Every test here needs its database; nothing sensible can follow.
      std::fprintf(stderr, "cannot open %s: %s\n", file_.c_str(), db.error().message().c_str());
      // ASSERT macros return without a value, so they cannot be used in a function that returns a
      // Database.
      std::abort();
    }
    return std::move(*db);
  }

  // A failed ASSERT leaves only this helper. The test is marked as failed, but the calling test
  // body carries on with its next line.
  static void exec(Database& db, std::string_view sql) {
    const auto done = db.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  static std::int64_t count(Database& db, std::string_view table) {
    // A table name cannot be a bound parameter in SQL, so it is joined into the text. Pass only
    // fixed names from the tests.
    auto statement = db.prepare("SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(statement) << statement.error().message();
    // EXPECT does not stop the function, so this return keeps a failed prepare from being
    // dereferenced. No row count equals -1, so the caller's comparison fails too.
    if (!statement) return -1;
    const auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return statement->column_int64(0);
  }

  TempDir folder_;
  // Initialized from folder_, so it must stay declared after it. Connections are locals of the
  // test body and are destroyed before these members.
  fs::path file_ = folder_.path() / "test.db";
};

// ---- bound values -----------------------------------------------------------

struct BindCase {
  const char* name;
  // The alternative held here selects the bind overload under test, including NULL given as
  // nullptr or as an absent optional.
  std::variant<std::string_view, std::int64_t, std::nullptr_t, std::optional<std::string>> value;
  int expected_type;
  std::optional<std::string> expected_text;
  // What SQLite yields when the stored value is read as an integer: 0 for NULL and for text that
  // does not start with a number.
  std::int64_t expected_int;
  friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }
};

class SqliteBind : public SqliteTest, public testing::WithParamInterface<BindCase> {};

TEST_P(SqliteBind, ValueIsStoredVerbatim) {
  const BindCase& c = GetParam();
  Database db = open();
  // The column has no declared type, so SQLite applies no conversion on insert and typeof shows
  // what was really bound.
  exec(db, "CREATE TABLE t (v)");
  {
    auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert) << insert.error().message();
    const auto bound = std::visit([&](const auto& v) { return insert->bind(1, v); }, c.value);
    ASSERT_TRUE(bound) << bound.error().message();
    ASSERT_TRUE(insert->run());
  }
  auto select = db.prepare("SELECT v, typeof(v) FROM t");
  ASSERT_TRUE(select);
  // Comparing the result with true covers two things at once: the step succeeded and it produced a
  // row. An error compares unequal.
  ASSERT_EQ(select->step(), true);
  // The type is read before the text and integer forms, because those reads may convert the value
  // in place, after which SQLite no longer defines its reported type.
  EXPECT_EQ(select->column_type(0), c.expected_type) << *select->column_text(1);
  EXPECT_EQ(select->column_text(0), c.expected_text);
  EXPECT_EQ(select->column_int64(0), c.expected_int);
  EXPECT_EQ(select->step(), false);
  EXPECT_EQ(count(db, "t"), 1);  // the table survived whatever the text said
}

// The NUL case passes an explicit length of 3, as a plain literal would end at the first NUL;
// reading it back must likewise use the byte count. The UTF-8 literal is split before "code"
// because c is a hex digit and would otherwise be absorbed into the \xAF escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteBind,
    testing::Values(BindCase{"QuoteAndSemicolon", std::string_view("O'Brien'); DROP TABLE t; --"),
                             SQLITE_TEXT, "O'Brien'); DROP TABLE t; --", 0},
                    BindCase{"EmbeddedNul", std::string_view("a\0b", 3), SQLITE_TEXT, std::string("a\0b", 3),
                             0},
                    BindCase{"Utf8",
                             std::string_view("\xC3\x9Cn\xC3\xAF"
                                              "code"),
                             SQLITE_TEXT,
                             "\xC3\x9Cn\xC3\xAF"
                             "code",
                             0},
                    BindCase{"EmptyText", std::string_view(""), SQLITE_TEXT, "", 0},
                    // A default view has no data pointer; it is still the empty text, not NULL.
                    BindCase{"DefaultView", std::string_view(), SQLITE_TEXT, "", 0},
                    BindCase{"Int64Max", std::numeric_limits<std::int64_t>::max(), SQLITE_INTEGER,
                             "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    BindCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), SQLITE_INTEGER,
                             "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    BindCase{"Null", nullptr, SQLITE_NULL, std::nullopt, 0},
                    BindCase{"OptionalAbsent", std::optional<std::string>(), SQLITE_NULL, std::nullopt, 0},
                    BindCase{"OptionalEmpty", std::optional<std::string>(""), SQLITE_TEXT, "", 0},
                    BindCase{"OptionalText", std::optional<std::string>("x;'y"), SQLITE_TEXT, "x;'y", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteTest, BindOutOfRangeIndexFails) {
  Database db = open();
  auto statement = db.prepare("SELECT ?1");
  ASSERT_TRUE(statement);
  // Parameters count from 1 and the statement has just one, so index 2 is the first invalid one.
  // SQLite uses its "column index" wording for parameters as well.
  const auto bound = statement->bind(2, std::int64_t{1});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(bound.error().detail(), "column index out of range");
}

// SQLite's own reset returns the error of the preceding failed step again and keeps the bindings.
// The wrapper's reset is expected to differ on both points: it succeeds after a failed step and
// leaves the parameters NULL.
TEST_F(SqliteTest, ResetAfterFailedStepClearsBindingsAndAllowsReuse) {
  Database db = open();
  exec(db, "CREATE TABLE t (k TEXT UNIQUE)");
  auto insert = db.prepare("INSERT INTO t (k) VALUES (?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(1, std::string_view("a")));
  ASSERT_TRUE(insert->run());
  ASSERT_TRUE(insert->reset());
  ASSERT_TRUE(insert->bind(1, std::string_view("a")));
  const auto duplicate = insert->run();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().detail(), "UNIQUE constraint failed: t.k");
  // The failure was reported by the step; reset only resets.
  ASSERT_TRUE(insert->reset());
  // If "a" were still bound, this run would hit the UNIQUE constraint again.
  ASSERT_TRUE(insert->run());  // bindings cleared: inserts NULL, which UNIQUE allows
  auto nulls = db.prepare("SELECT count(*) FROM t WHERE k IS NULL");
  ASSERT_TRUE(nulls);
  ASSERT_EQ(nulls->step(), true);
  EXPECT_EQ(nulls->column_int64(0), 1);
}

// ---- prepare ----------------------------------------------------------------

struct PrepareCase {
  const char* name;
  std::string sql;
  // When set, the exact message expected, not a fragment of it.
  std::optional<std::string> error;  // nullopt: prepares
  friend void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }
};

class SqlitePrepare : public SqliteTest, public testing::WithParamInterface<PrepareCase> {};

// Text after the first statement may hold only blanks, comments and stray semicolons. Anything
// else is refused, so a second statement cannot be silently ignored.
TEST_P(SqlitePrepare, AcceptsExactlyOneStatement) {
  Database db = open();
  exec(db, "CREATE TABLE t (v)");
  const auto statement = db.prepare(GetParam().sql);
  if (!GetParam().error) {
    EXPECT_TRUE(statement) << statement.error().message();
    return;
  }
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(statement.error().detail(), *GetParam().error);
  // The two-statement case carries an INSERT; an empty table shows that refusing the text ran none
  // of it.
  EXPECT_EQ(count(db, "t"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqlitePrepare,
    testing::Values(PrepareCase{"One", "SELECT 1", std::nullopt},
                    PrepareCase{"OneWithSemicolon", "SELECT 1;", std::nullopt},
                    PrepareCase{"TrailingBlanksAndComment", "SELECT 1;  \n-- done\n", std::nullopt},
                    PrepareCase{"TrailingEmptyStatements", "SELECT 1;;  ;", std::nullopt},
                    PrepareCase{"TwoStatements", "SELECT 1; INSERT INTO t VALUES (1)",
                                "more than one SQL statement in one prepare"},
                    PrepareCase{"TrailingGarbage", "SELECT 1; nonsense",
                                "more than one SQL statement in one prepare"},
                    PrepareCase{"Empty", "", "no SQL statement to prepare"},
                    PrepareCase{"OnlyComment", "-- nothing", "no SQL statement to prepare"},
                    PrepareCase{"SyntaxError", "SELEC 1", "near \"SELEC\": syntax error"},
                    PrepareCase{"UnknownTable", "SELECT * FROM missing", "no such table: missing"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- open and exec ----------------------------------------------------------

TEST_F(SqliteTest, OpenInMissingFolderReportsSqliteText) {
  // SQLite can create a missing file but not a missing parent folder.
  const auto db = Database::open(folder_.path() / "absent" / "x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(db.error().detail(), "unable to open database file");
}

TEST_F(SqliteTest, OpenReadOnlyDoesNotCreate) {
  // These flags replace the defaults and leave out SQLITE_OPEN_CREATE, so a missing file is an
  // error.
  const auto db = Database::open(file_, SQLITE_OPEN_READONLY);
  ASSERT_FALSE(db);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SqliteTest, ExecReportsTheFailingStatement) {
  Database db = open();
  // With no open transaction each statement commits by itself, so the table stays although the
  // INSERT after it fails.
  const auto done = db.exec("CREATE TABLE t (v); INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), "no such table: nowhere");
  EXPECT_EQ(count(db, "t"), 0);  // statements before the failure did run
}

// ---- transactions -------------------------------------------------------------

TEST_F(SqliteTest, CommittedRowsAreSeenByAnotherConnection) {
  Database db = open();
  exec(db, "CREATE TABLE t (v)");
  {
    auto transaction = db.begin();
    ASSERT_TRUE(transaction) << transaction.error().message();
    exec(db, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(transaction->commit());
    // The first commit ended the transaction. A second one must report an error, not pretend to
    // succeed.
    const auto again = transaction->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::Kind::Sqlite);
  }
  Database other = open();
  EXPECT_EQ(count(other, "t"), 1);
}

TEST_F(SqliteTest, DestroyingAnUncommittedTransactionRollsBackAndReleasesTheLock) {
  Database db = open();
  exec(db, "CREATE TABLE t (v)");
  {
    auto transaction = db.begin();
    ASSERT_TRUE(transaction);
    exec(db, "INSERT INTO t VALUES (1)");
    // Autocommit is 0 while a transaction is open and nonzero otherwise, so this reads the state
    // from SQLite itself and not from the wrapper.
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
  }
  EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
  EXPECT_EQ(count(db, "t"), 0);
  // With no waiting allowed, begin succeeds only if the rollback really gave up the write lock.
  Database other = open(0ms);
  auto writer = other.begin();
  EXPECT_TRUE(writer) << writer.error().message();
}

TEST_F(SqliteTest, MovedFromTransactionLeavesTheTransactionAlone) {
  Database db = open();
  exec(db, "CREATE TABLE t (v)");
  // Declared outside the inner block so that the moved-to transaction outlives the one it came
  // from.
  std::optional<Transaction> kept;
  {
    auto first = db.begin();
    ASSERT_TRUE(first);
    exec(db, "INSERT INTO t VALUES (1)");
    kept.emplace(std::move(*first));
  }  // the moved-from transaction goes here and must not roll back
  EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
  // Joins the same transaction as the first row. Had the moved-from object rolled back, row 1
  // would be gone and the final count could not be 2.
  exec(db, "INSERT INTO t VALUES (2)");
  ASSERT_TRUE(kept->commit());
  EXPECT_EQ(count(db, "t"), 2);
}

TEST_F(SqliteTest, FailedCommitRollsBackAndReports) {
  Database db = open();
  exec(db, "PRAGMA foreign_keys = ON");
  exec(db,
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  {
    auto transaction = db.begin();
    ASSERT_TRUE(transaction);
    exec(db, "INSERT INTO child VALUES (99)");  // no such parent: checked at COMMIT
    // When a deferred constraint fails at COMMIT, SQLite keeps the transaction open. The wrapper's
    // commit therefore has to roll back itself, or the connection would keep its write lock.
    const auto committed = transaction->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), CoreError::Kind::Sqlite);
    EXPECT_EQ(committed.error().detail(), "FOREIGN KEY constraint failed");
    // Checked inside the block, while the transaction object still exists, so the rollback must
    // come from commit and not from the destructor.
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0) << "transaction left open";
  }
  EXPECT_EQ(count(db, "child"), 0);
  // The write lock is free again for another connection.
  Database other = open(0ms);
  // Begin asks for the write lock at once, so its success shows that the lock is free.
  auto writer = other.begin();
  EXPECT_TRUE(writer) << writer.error().message();
}

// Shows that begin takes its lock immediately: a plain deferred BEGIN touches no lock and would
// succeed here, moving the failure to the first write.
TEST_F(SqliteTest, BeginWaitsForTheBusyTimeoutThenFails) {
  Database holder = open();
  exec(holder, "CREATE TABLE t (v)");
  exec(holder, "BEGIN EXCLUSIVE");
  Database waiter = open(200ms);
  // The steady clock is not affected by changes to the system time, so the measured wait cannot
  // shrink.
  const auto started = std::chrono::steady_clock::now();
  const auto transaction = waiter.begin();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(transaction);
  EXPECT_EQ(transaction.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_EQ(transaction.error().detail(), "database is locked");
  // Only a lower bound is checked, since a busy machine may take longer. The holder sits on the
  // same thread and cannot release the lock during the wait.
  EXPECT_GE(waited, 200ms);
  exec(holder, "ROLLBACK");
  // The same connection must be usable after its failed begin. The temporary transaction ends with
  // this statement.
  EXPECT_TRUE(waiter.begin());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core::sqlite
