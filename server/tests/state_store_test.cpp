/*
 * Exercises the SQLite file behind the server state: how it is created, what a save or load
 * carries, and what is left when a write fails. Several tests open a second, independent
 * connection to the store's file, which reads raw rows, plants odd ones, holds the write lock or
 * adds a trigger. Where whole states are compared, a failed load is turned into an empty state;
 * that still fails the test because none of those expected states is empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/sqlite.hpp"
#include "server/state_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/server_facts.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using test_support::TempDir;

// Gives only the permission bits; the mask drops the file type that st_mode also carries. A failed
// stat gives 0, which matches neither 0700 nor 0600, so a missing file fails the check.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// An independent connection to the same file, as another program would have.
core::sqlite::Database other_connection(const fs::path& path) {
  auto db = core::sqlite::Database::open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return std::move(*db);
}

// Reads the first column of the first row. Failures come back as text too, so a mismatch in
// EXPECT_EQ prints the reason instead of a bare false.
std::string single_text(core::sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return "prepare failed: " + statement.error().message();
  auto row = statement->step();
  if (!row || !*row) return "no row";
  return statement->column_text(0).value_or("NULL");
}

// Holds values that are easy to damage on the way through SQL: quotes, a non-ASCII letter, a
// newline, empty texts and a fractional second. client-3 has a share but no token, so the maps do
// not all cover the same clients.
StoredState sample_state() {
  StoredState state;
  state.tokens = {{std::string(64, 'a'), "share-1"}, {std::string(64, 'b'), "share-2"}};
  state.clients = {
      {"client-1", Client{"client-1", "Phone \"X\"", "2025-03-01T09:15:02Z", Permission::Full}},
      {"client-2", Client{"client-2", "Tablet ü", "", Permission::ReadOnly}},
      {"client-3", Client{"client-3", "Old", "2024-01-01T00:00:00.5Z", Permission::UploadOnly}},
  };
  state.client_shares = {{"client-1", "share-1"}, {"client-2", "share-2"}, {"client-3", "share-1"}};
  state.token_client = {{std::string(64, 'a'), "client-1"}, {std::string(64, 'b'), "client-2"}};
  // Deliberately not in any sorted order: the log's order must survive.
  state.events = {
      {"2025-03-01T09:15:03Z", "paired", "Phone", "Photos", "paired this device"},
      {"2025-03-01T09:15:01Z", "download", "Tablet", "Music", "a\nb.txt"},
      {"", "delete", "Owner", "", "z"},
  };
  return state;
}

StateStore open_or_fail(const fs::path& path) {
  auto store = StateStore::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return std::move(*store);
}

TEST(StateStore, OpenCreatesPrivateFolderAndFileInWalMode) {
  TempDir temp;
  const fs::path db_path = temp.path() / "a" / "b" / "quillet-state.db";
  {
    auto store = open_or_fail(db_path);
    ASSERT_TRUE(store.save(sample_state()));
    EXPECT_EQ(mode_of(temp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(temp.path() / "a" / "b"), 0700u);
    // The checks run while the store is open, because SQLite removes the -wal and -shm files when
    // the last connection to a database closes cleanly.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path file = db_path;
      file += suffix;
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
  // WAL mode is recorded in the database file, so it still holds for a connection opened after the
  // store has closed.
  auto other = other_connection(db_path);
  EXPECT_EQ(single_text(other, "PRAGMA journal_mode"), "wal");
  // The five tables with their columns in order.
  struct Table {
    std::string_view name;
    std::string_view columns;
  };
  const Table tables[] = {
      {"tokens", "token,share_id"},
      {"clients", "client_id,client_name,permission,paired_at"},
      {"client_shares", "client_id,share_id"},
      {"token_client", "token,client_id"},
      {"events", "id,at,kind,device,share,detail"},
  };
  // group_concat joins the names in table order, giving token,share_id for tokens. A table that
  // does not exist has no columns, so the result is NULL and the comparison fails.
  for (const auto& table : tables) {
    EXPECT_EQ(single_text(other, "SELECT group_concat(name, ',') FROM pragma_table_info('" +
                                     std::string(table.name) + "')"),
              table.columns);
  }
}

TEST(StateStore, SaveThenLoadGivesBackTheSameState) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  const StoredState state = sample_state();
  {
    auto store = open_or_fail(db_path);
    ASSERT_TRUE(store.save(state));
    auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, state);
  }
  // A new connection (the next start of the host) keeps the rows.
  auto reopened = open_or_fail(db_path);
  auto loaded = reopened.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, state);

  // A save replaces everything, it does not merge.
  StoredState smaller;
  smaller.events = {{"t", "upload", "Phone", "Photos", "x"}};
  ASSERT_TRUE(reopened.save(smaller));
  EXPECT_EQ(reopened.load().value_or(StoredState{}), smaller);
}

TEST(StateStore, StoredPermissionTextsLoadAsTheirValues) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  auto store = open_or_fail(db_path);
  auto other = other_connection(db_path);
  ASSERT_TRUE(
      other.exec("INSERT INTO clients VALUES ('c1','A','full','t'), ('c2','B','upload_only','t'),"
                 " ('c3','C','read_only','t'), ('c4','D','superuser','t')"));
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->clients.at("c1").permission, Permission::Full);
  EXPECT_EQ(loaded->clients.at("c2").permission, Permission::UploadOnly);
  EXPECT_EQ(loaded->clients.at("c3").permission, Permission::ReadOnly);
  // superuser is not a permission the store knows. Such a row loads as read-only instead of
  // failing the whole load.
  EXPECT_EQ(loaded->clients.at("c4").permission, Permission::ReadOnly);
}

TEST(StateStore, SaveWaitsForAnotherWriterThenFailsKeepingOldRows) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  auto store = open_or_fail(db_path);
  const StoredState old_state = sample_state();
  ASSERT_TRUE(store.save(old_state));

  auto other = other_connection(db_path);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
  // store's save meets a busy database.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  const auto started = std::chrono::steady_clock::now();
  // Saving an empty state would wipe every row, so a save that went through in part could not pass
  // for the old state below.
  auto saved = store.save(StoredState{});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("locked"), std::string::npos) << saved.error().message();
  // The save must hold out for at least 4.5 seconds before it reports the lock, so this test is
  // slow by design.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  ASSERT_TRUE(other.exec("ROLLBACK"));

  EXPECT_EQ(store.load().value_or(StoredState{}), old_state);
}

TEST(StateStore, SaveFailingMidwayRollsBack) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  auto store = open_or_fail(db_path);
  const StoredState old_state = sample_state();
  ASSERT_TRUE(store.save(old_state));
  // The last insert of a save fails, after every DELETE and most inserts ran.
  auto other = other_connection(db_path);
  // A trigger is part of the database schema, so one created here fires for the store's connection
  // too. RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so
  // the old rows come back only if the store rolls back itself.
  ASSERT_TRUE(
      other.exec("CREATE TRIGGER refuse AFTER INSERT ON events WHEN NEW.detail = 'boom'"
                 " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));

  StoredState next = sample_state();
  next.tokens.clear();
  next.events.push_back({"t", "upload", "Phone", "Photos", "boom"});
  auto saved = store.save(next);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("refused by trigger"), std::string::npos);
  EXPECT_EQ(store.load().value_or(StoredState{}), old_state);
  // So does a save of changed rows, after its deletes ran.
  StateChanges changes;
  changes.tokens = {{std::string(64, 'a'), std::nullopt}};
  changes.clients = {{"client-1", std::nullopt}};
  changes.new_events = {{"t", "upload", "Phone", "Photos", "boom"}};
  changes.kept_events = 1;
  auto applied = store.apply(changes);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message().find("refused by trigger"), std::string::npos);
  EXPECT_EQ(store.load().value_or(StoredState{}), old_state);
  // The connection is usable again afterwards.
  EXPECT_TRUE(store.save(StoredState{}));
}

TEST(StateStore, LoadFailsOnForeignTablesAndNonTextValues) {
  struct Case {
    std::string name;
    std::string before_open;  // run on a fresh file before the store opens it
  };
  // Each entry creates one of the five tables first, with a shape or a value that load has to
  // reject. In the integer case share_id has no declared type, so 42 stays an integer; a TEXT
  // column would have turned it into the text 42. In the UTF-8 case the CAST keeps the bytes as
  // they are, because SQLite does not check them.
  const Case cases[] = {
      {"table with other columns", "CREATE TABLE tokens (token TEXT PRIMARY KEY, owner TEXT)"},
      {"events without an id column",
       "CREATE TABLE events (at TEXT, kind TEXT, device TEXT, share TEXT, detail TEXT);"
       "INSERT INTO events VALUES ('a','b','c','d','e')"},
      {"NULL value",
       "CREATE TABLE tokens (token TEXT PRIMARY KEY, share_id TEXT); INSERT INTO tokens VALUES ('t', NULL)"},
      {"blob value",
       "CREATE TABLE token_client (token TEXT PRIMARY KEY, client_id BLOB);"
       "INSERT INTO token_client VALUES ('t', x'00ff')"},
      {"integer value",
       "CREATE TABLE client_shares (client_id TEXT PRIMARY KEY, share_id);"
       "INSERT INTO client_shares VALUES ('c', 42)"},
      {"invalid UTF-8",
       "CREATE TABLE clients (client_id TEXT PRIMARY KEY, client_name TEXT NOT NULL,"
       " permission TEXT NOT NULL, paired_at TEXT NOT NULL);"
       "INSERT INTO clients VALUES ('c', CAST(x'c328' AS TEXT), 'full', '')"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path db_path = temp.path() / "quillet-state.db";
    {
      auto setup = other_connection(db_path);
      ASSERT_TRUE(setup.exec(c.before_open)) << c.name;
    }
    // Opening still succeeds on these files; it is the load that has to notice.
    auto store = open_or_fail(db_path);
    auto loaded = store.load();
    EXPECT_FALSE(loaded) << c.name;
  }
}

TEST(StateStore, EventIdsKeepRisingAcrossSaves) {
  TempDir temp;
  const fs::path db_path = temp.path() / "quillet-state.db";
  auto store = open_or_fail(db_path);
  auto other = other_connection(db_path);
  StoredState state;
  std::string previous_max = "0";
  for (int round = 0; round < 3; ++round) {
    state.events.push_back({"t" + std::to_string(round), "upload", "Phone", "Photos", std::to_string(round)});
    ASSERT_TRUE(store.save(state));
    const std::string min_id = single_text(other, "SELECT CAST(min(id) AS TEXT) FROM events");
    // Each save writes the earlier events again, and even those must get ids above the last
    // round's. If round 0 ended at id 1, the two rows of round 1 have to start at 2 or higher. The
    // ids are compared as numbers because as text 10 sorts before 9.
    EXPECT_GT(std::stoll(min_id), std::stoll(previous_max)) << "round " << round;
    previous_max = single_text(other, "SELECT CAST(max(id) AS TEXT) FROM events");
    EXPECT_EQ(store.load().value_or(StoredState{}).events, state.events);
  }
}

// A save of changed rows leaves the tables as a whole save of the same
// state leaves them: changed, added and removed rows of each map, new
// events, and the log's oldest events dropped.
TEST(StateStore, ApplyingChangesEndsAsAWholeSaveOfTheSameState) {
  TempDir temp;
  auto by_rows = open_or_fail(temp.path() / "by-rows.db");
  auto whole = open_or_fail(temp.path() / "whole.db");
  const StoredState before = sample_state();
  ASSERT_TRUE(by_rows.save(before));

  // after is edited by hand and changes lists the same edits row by row, so the two must be kept
  // in step when either is altered.
  StoredState after = before;
  const std::string new_token(64, 'c');
  after.tokens.erase(std::string(64, 'b'));
  after.token_client.erase(std::string(64, 'b'));
  after.clients.erase("client-2");
  after.client_shares.erase("client-2");
  after.clients.at("client-3").client_name = "Renamed";
  after.client_shares.at("client-3") = "share-2";
  after.tokens.emplace(new_token, "share-1");
  after.token_client.emplace(new_token, "client-4");
  after.clients.emplace("client-4", Client{"client-4", "Laptop", "t", Permission::Full});
  after.client_shares.emplace("client-4", "share-1");
  const std::vector<ActivityEvent> added{{"t4", "upload", "Laptop", "Photos", "4"},
                                         {"t5", "upload", "Laptop", "Photos", "5"}};
  // The log keeps its newest four events: the oldest of before's three goes.
  after.events.erase(after.events.begin());
  after.events.insert(after.events.end(), added.begin(), added.end());

  StateChanges changes;
  changes.tokens = {{std::string(64, 'b'), std::nullopt}, {new_token, "share-1"}};
  changes.token_client = {{std::string(64, 'b'), std::nullopt}, {new_token, "client-4"}};
  changes.clients = {{"client-2", std::nullopt},
                     {"client-3", after.clients.at("client-3")},
                     {"client-4", after.clients.at("client-4")}};
  changes.client_shares = {{"client-2", std::nullopt}, {"client-3", "share-2"}, {"client-4", "share-1"}};
  changes.new_events = added;
  // Three old events and two new ones make five; keeping four drops the oldest, which matches the
  // erase on after.events.
  changes.kept_events = 4;
  ASSERT_TRUE(by_rows.apply(changes));
  ASSERT_TRUE(whole.save(after));

  EXPECT_EQ(by_rows.load().value_or(StoredState{}), after);
  EXPECT_EQ(whole.load().value_or(StoredState{}), after);
  // Nothing changed: nothing written, nothing lost.
  ASSERT_TRUE(by_rows.apply(StateChanges{}));
  // The four events are still there, so a default kept_events with no new events does not trim the
  // log.
  EXPECT_EQ(by_rows.load().value_or(StoredState{}), after);
}

TEST(StateStore, OpenFailsWhenThePathIsAFolder) {
  TempDir temp;
  fs::create_directory(temp.path() / "quillet-state.db");
  auto store = StateStore::open(temp.path() / "quillet-state.db");
  EXPECT_FALSE(store);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
