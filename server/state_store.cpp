/*
 * Stores the host's tokens, clients and activity log in an SQLite database of five tables.
 * StateStore::open prepares the file, the journal mode and the schema; load then reads all the
 * tables into a StoredState. There are two ways to write: save clears the tables and inserts
 * everything, while apply touches only the rows named by key and appends new events. Each runs in
 * one transaction and commits as its last step, so an early return on an error leaves the file's
 * rows as they were. Nothing here takes a lock; ServerState::persist calls both under its store
 * lock.
 */
#include "server/state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/text.hpp"

namespace quillet::server {

namespace fs = std::filesystem;
using core::CoreError;
using core::sqlite::Database;
using core::sqlite::Statement;

namespace {

// Runs at every open, so each statement must be harmless when its table exists. That also means a
// column added here does not reach a table that is already in a file. The primary keys are what
// lets INSERT OR REPLACE in apply overwrite a row. AUTOINCREMENT never hands out an id twice, so
// the order of ids is the order of events, which both load and the trim in apply depend on.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, share_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS clients (client_id TEXT PRIMARY KEY, client_name TEXT NOT NULL,"
    " permission TEXT NOT NULL, paired_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS client_shares (client_id TEXT PRIMARY KEY, share_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS token_client (token TEXT PRIMARY KEY, client_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL,"
    " kind TEXT NOT NULL, device TEXT NOT NULL, share TEXT NOT NULL, detail TEXT NOT NULL);";

// No table refers to another by foreign key, so the order of the deletes is free. Clearing events
// does not restart its ids; they go on rising from the last one used.
constexpr std::string_view kDeleteAll =
    "DELETE FROM tokens; DELETE FROM clients; DELETE FROM client_shares; DELETE FROM token_client;"
    " DELETE FROM events;";

// Creates the missing folders above `path`, each 0700. Failures are left
// for the open that follows to report.
void create_private_folders(const fs::path& folder) {
  // An empty path ends the recursion: it is the parent of a relative path's first folder, and it
  // is also passed on below when a folder is its own parent, as the root is.
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::exists(folder, ec)) return;
  // Parents come first, since mkdir makes one level only. With just /a present, /a/b/c recurses to
  // /a/b, makes that, and then makes /a/b/c. A folder that already exists keeps its mode.
  create_private_folders(folder.parent_path() == folder ? fs::path{} : folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

// The database and its companions are private to the user. SQLite gives
// -wal and -shm the mode of the main file, so creating that one 0600 covers
// them; the chmod calls tighten files left by older runs.
void make_private(const fs::path& path) {
  // The mode counts only when this call creates the file. There is no O_TRUNC, so an existing
  // database keeps its content.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Only the file's existence is wanted, so the descriptor is closed at once; if the open failed,
  // Database::open is left to report it.
  if (fd >= 0) ::close(fd);
}

void tighten_modes(const fs::path& path) {
  // The empty suffix is the main file. A companion that does not exist makes its chmod fail, which
  // is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    ::chmod(file.c_str(), 0600);
  }
}

std::expected<void, CoreError> switch_to_wal(Database& db) {
  auto statement = db.prepare("PRAGMA journal_mode=WAL");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  const auto mode = *row ? statement->column_text(0) : std::nullopt;
  if (!mode || core::to_lower(*mode) != "wal") {
    return std::unexpected(CoreError::sqlite("could not switch to write-ahead logging (journal mode is " +
                                             mode.value_or("unknown") + ")"));
  }
  return {};
}

// Reads every row of a query whose N columns must all be valid UTF-8 text.
template <std::size_t N, class OnRow>
std::expected<void, CoreError> read_rows(Database& db, std::string_view table, std::string_view sql,
                                         OnRow on_row) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // A step has three outcomes: an error ends the read with that error, no row ends it with
  // success, and a row is checked and handed on.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    // Built afresh for each row, so on_row may move the strings out.
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
      const int column = static_cast<int>(i);
      // The type is asked for first because reading a value as text can convert it, which would
      // hide a number or a blob. The declared type is no guarantee: SQLite lets a TEXT column hold
      // a blob, and a TEXT primary key hold NULL.
      auto text =
          statement->column_type(column) == SQLITE_TEXT ? statement->column_text(column) : std::nullopt;
      // One bad value fails the whole read rather than skipping its row, since a later full save
      // would then erase that row. The column number in the message counts from 0 in the SELECT
      // list: for clients, 2 is permission.
      if (!text || !core::is_valid_utf8(*text)) {
        return std::unexpected(CoreError::sqlite("column " + std::to_string(i) + " of table " +
                                                 std::string(table) + " does not hold UTF-8 text"));
      }
      values[i] = std::move(*text);
    }
    on_row(values);
  }
}

// Binds the texts to ?1, ?2 and so on, then runs the statement, whatever its SQL is; write_changes
// uses it for deletes too. The texts need to live only for the call, as the statement runs before
// it returns.
template <class... Texts>
std::expected<void, CoreError> insert(Statement& statement, const Texts&... texts) {
  int index = 0;
  std::expected<void, CoreError> bound;
  // Bind in order; stop at the first failure.
  ((bound = bound ? statement.bind(++index, std::string_view(texts)) : bound), ...);
  if (!bound) return bound;
  if (auto done = statement.run(); !done) return done;
  // Makes the statement ready for the next row. After a failure this is not reached, so callers
  // must stop using the statement, as they do by returning.
  return statement.reset();
}

}  // namespace

// The order matters. The file is made before Database::open, so that SQLite finds one with mode
// 0600 instead of creating it with its own default. The modes are tightened last, when the journal
// switch and the schema may have brought the companion files into being.
std::expected<StateStore, CoreError> StateStore::open(const fs::path& path) {
  create_private_folders(path.parent_path());
  make_private(path);
  auto db = Database::open(path);
  if (!db) return std::unexpected(db.error());
  if (auto wal = switch_to_wal(*db); !wal) return std::unexpected(wal.error());
  if (auto schema = db->exec(kSchema); !schema) return std::unexpected(schema.error());
  tighten_modes(path);
  return StateStore(path, std::move(*db));
}

// A failure in one table drops what was read from the others, so the caller gets all five tables
// or an error.
std::expected<StoredState, CoreError> StateStore::load() {
  StoredState state;
  using Row2 = std::array<std::string, 2>;
  using Row4 = std::array<std::string, 4>;
  using Row5 = std::array<std::string, 5>;
  if (auto ok =
          read_rows<2>(db_, "tokens", "SELECT token, share_id FROM tokens",
                       [&](Row2& r) { state.tokens.insert_or_assign(std::move(r[0]), std::move(r[1])); });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok =
          read_rows<4>(db_, "clients", "SELECT client_id, client_name, permission, paired_at FROM clients",
                       [&](Row4& r) {
                         // The fields are not in column order: paired_at is column 3 and
                         // permission column 2. The id is copied here because the next line still
                         // moves it into the key.
                         Client client{r[0], std::move(r[1]), std::move(r[3]), permission_from_text(r[2])};
                         state.clients.insert_or_assign(std::move(r[0]), std::move(client));
                       });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = read_rows<2>(
          db_, "client_shares", "SELECT client_id, share_id FROM client_shares",
          [&](Row2& r) { state.client_shares.insert_or_assign(std::move(r[0]), std::move(r[1])); });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = read_rows<2>(
          db_, "token_client", "SELECT token, client_id FROM token_client",
          [&](Row2& r) { state.token_client.insert_or_assign(std::move(r[0]), std::move(r[1])); });
      !ok) {
    return std::unexpected(ok.error());
  }
  // Oldest first, as ServerState's log expects: it appends at the back and drops from the front.
  if (auto ok = read_rows<5>(
          db_, "events", "SELECT at, kind, device, share, detail FROM events ORDER BY id ASC",
          [&](Row5& r) {
            state.events.push_back(ActivityEvent{std::move(r[0]), std::move(r[1]), std::move(r[2]),
                                                 std::move(r[3]), std::move(r[4])});
          });
      !ok) {
    return std::unexpected(ok.error());
  }
  return state;
}

std::expected<void, CoreError> StateStore::save(const StoredState& state) {
  // BEGIN IMMEDIATE: the write lock is taken (or waited for) up front.
  auto transaction = db_.begin();
  if (!transaction) return std::unexpected(transaction.error());
  // Inside the transaction, so the old rows come back if a later insert fails. The inserts below
  // are plain ones and rely on the tables being empty.
  if (auto cleared = db_.exec(kDeleteAll); !cleared) return cleared;

  auto tokens = db_.prepare("INSERT INTO tokens (token, share_id) VALUES (?1, ?2)");
  if (!tokens) return std::unexpected(tokens.error());
  for (const auto& [token, share_id] : state.tokens) {
    if (auto ok = insert(*tokens, token, share_id); !ok) return ok;
  }
  auto clients = db_.prepare(
      "INSERT INTO clients (client_id, client_name, permission, paired_at) VALUES (?1, ?2, ?3, ?4)");
  if (!clients) return std::unexpected(clients.error());
  for (const auto& [id, client] : state.clients) {
    // The row takes its key from the client itself, while apply uses the map's key, so the two
    // must be equal; load builds them that way.
    if (auto ok = insert(*clients, client.client_id, client.client_name, permission_text(client.permission),
                         client.paired_at);
        !ok) {
      return ok;
    }
  }
  auto client_shares = db_.prepare("INSERT INTO client_shares (client_id, share_id) VALUES (?1, ?2)");
  if (!client_shares) return std::unexpected(client_shares.error());
  for (const auto& [client_id, share_id] : state.client_shares) {
    if (auto ok = insert(*client_shares, client_id, share_id); !ok) return ok;
  }
  auto token_client = db_.prepare("INSERT INTO token_client (token, client_id) VALUES (?1, ?2)");
  if (!token_client) return std::unexpected(token_client.error());
  for (const auto& [token, client_id] : state.token_client) {
    if (auto ok = insert(*token_client, token, client_id); !ok) return ok;
  }
  // No id is given: SQLite numbers the rows as they arrive, which keeps the order of state.events.
  auto events =
      db_.prepare("INSERT INTO events (at, kind, device, share, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!events) return std::unexpected(events.error());
  for (const auto& event : state.events) {
    if (auto ok = insert(*events, event.at, event.kind, event.device, event.share, event.detail); !ok)
      return ok;
  }
  return transaction->commit();
}

namespace {

// Writes each change of one table: an upsert of the row that is there now,
// or a delete by key of the row that is gone.
template <class V, class Bind>
std::expected<void, CoreError> write_changes(Database& db, const std::vector<RowChange<V>>& changes,
                                             std::string_view upsert_sql, std::string_view delete_sql,
                                             Bind upsert_row) {
  if (changes.empty()) return {};
  std::optional<Statement> upsert;
  std::optional<Statement> remove;
  for (const auto& [key, row] : changes) {
    // Each statement is prepared when first needed and then reused. For the changes a (row), b
    // (gone), c (row), the upsert is prepared at a, the delete at b, and c runs the first one
    // again.
    std::optional<Statement>& statement = row ? upsert : remove;
    if (!statement) {
      auto prepared = db.prepare(row ? upsert_sql : delete_sql);
      if (!prepared) return std::unexpected(prepared.error());
      statement.emplace(std::move(*prepared));
    }
    // For a row that is gone, insert binds the key to the delete's ?1.
    auto done = row ? upsert_row(*statement, key, *row) : insert(*statement, key);
    if (!done) return done;
  }
  return {};
}

// Gives insert the fixed signature that write_changes calls; a bare template name could not be
// passed as its Bind.
std::expected<void, CoreError> upsert_pair(Statement& statement, const std::string& key,
                                           const std::string& value) {
  return insert(statement, key, value);
}

}  // namespace

std::expected<void, CoreError> StateStore::apply(const StateChanges& changes) {
  // Returning before the transaction begins spares an idle persist the write lock.
  if (changes.empty()) return {};
  auto transaction = db_.begin();
  if (!transaction) return std::unexpected(transaction.error());

  if (auto ok = write_changes(db_, changes.clients,
                              "INSERT OR REPLACE INTO clients (client_id, client_name, permission, paired_at)"
                              " VALUES (?1, ?2, ?3, ?4)",
                              "DELETE FROM clients WHERE client_id = ?1",
                              [](Statement& statement, const std::string& id, const Client& client) {
                                return insert(statement, id, client.client_name,
                                              permission_text(client.permission), client.paired_at);
                              });
      !ok) {
    return ok;
  }
  // The three tables of a key and one text.
  struct PairTable {
    // A reference into the caller's changes, so building the table below copies no rows.
    const std::vector<RowChange<std::string>>& changes;
    std::string_view upsert;
    std::string_view remove;
  };
  const PairTable pair_tables[] = {
      {changes.tokens, "INSERT OR REPLACE INTO tokens (token, share_id) VALUES (?1, ?2)",
       "DELETE FROM tokens WHERE token = ?1"},
      {changes.client_shares, "INSERT OR REPLACE INTO client_shares (client_id, share_id) VALUES (?1, ?2)",
       "DELETE FROM client_shares WHERE client_id = ?1"},
      {changes.token_client, "INSERT OR REPLACE INTO token_client (token, client_id) VALUES (?1, ?2)",
       "DELETE FROM token_client WHERE token = ?1"},
  };
  for (const PairTable& table : pair_tables) {
    if (auto ok = write_changes(db_, table.changes, table.upsert, table.remove, upsert_pair); !ok) return ok;
  }

  // The table grows only through these inserts, so without new events there is nothing to trim.
  if (!changes.new_events.empty()) {
    auto events =
        db_.prepare("INSERT INTO events (at, kind, device, share, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!events) return std::unexpected(events.error());
    for (const auto& event : changes.new_events) {
      if (auto ok = insert(*events, event.at, event.kind, event.device, event.share, event.detail); !ok)
        return ok;
    }
    // The log keeps its newest events; so does the table. Ids rise with
    // every insert, so everything at or below the id just past the newest
    // `kept_events` goes (nothing when the table holds no more than that).
    auto trim = db_.prepare(
        "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC LIMIT 1 OFFSET ?1)");
    if (!trim) return std::unexpected(trim.error());
    // Suppose kept_events is 200 and the table holds ids 1 to 201. Skipping the 200 newest lands
    // on id 1, and that row is deleted. With 150 rows the subquery finds none and yields NULL, so
    // no row matches. Rows are counted, not ids subtracted, so gaps in the ids do no harm.
    if (auto bound = trim->bind(1, static_cast<std::int64_t>(changes.kept_events)); !bound) return bound;
    if (auto ok = trim->run(); !ok) return ok;
  }
  return transaction->commit();
}

}  // namespace quillet::server
