#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sqlite.hpp"
#include "server/records.hpp"

namespace quillet::server {

// A map keyed by text that can be searched with a std::string_view.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// What outlives a stop of the host: tokens, clients with their share, and
// the activity log (oldest first).
struct StoredState {
  TextMap<std::string> tokens;         // bearer token -> share id
  TextMap<Client> clients;             // client id -> client
  TextMap<std::string> client_shares;  // client id -> share id
  TextMap<std::string> token_client;   // bearer token -> client id
  std::vector<ActivityEvent> events;

  friend bool operator==(const StoredState&, const StoredState&) = default;
};

// A changed row of a table: its key and its row as it is now, or nullopt
// when the row is gone.
template <class V>
using RowChange = std::pair<std::string, std::optional<V>>;

// What changed since the last save, for a save that writes only that: the
// changed rows of the four maps' tables, the events recorded since (oldest
// first), and how many events the log holds now, the newest of which the
// events table keeps.
struct StateChanges {
  std::vector<RowChange<std::string>> tokens;         // by token
  std::vector<RowChange<Client>> clients;             // by client id
  std::vector<RowChange<std::string>> client_shares;  // by client id
  std::vector<RowChange<std::string>> token_client;   // by token
  std::vector<ActivityEvent> new_events;
  std::size_t kept_events = 0;

  bool empty() const {
    return tokens.empty() && clients.empty() && client_shares.empty() && token_client.empty() &&
           new_events.empty();
  }
};

// The server-state database (quillet-state.db) in write-ahead-log mode. One
// connection; the owner serialises its use. Every failure is a
// CoreError::Sqlite with the database's own text.
class StateStore {
 public:
  // Creates missing folders (0700) and the file (0600, its -wal and -shm
  // alike), switches to WAL and creates the five tables when missing.
  static std::expected<StateStore, core::CoreError> open(const std::filesystem::path& path);

  // Reads all five tables; any failure drops what was read.
  std::expected<StoredState, core::CoreError> load();
  // Replaces the whole content in one transaction; on failure it is rolled
  // back and the database keeps its previous rows.
  std::expected<void, core::CoreError> save(const StoredState& state);
  // Writes the changed rows, appends the new events and drops the events
  // beyond the newest `kept_events`, in one transaction that is rolled back
  // on failure. The tables end as a whole save of the same state leaves
  // them, at a cost that follows the changes and not the number of rows.
  // Nothing changed: nothing is written.
  std::expected<void, core::CoreError> apply(const StateChanges& changes);

  const std::filesystem::path& path() const { return path_; }

 private:
  StateStore(std::filesystem::path path, core::sqlite::Database db)
      : path_(std::move(path)), db_(std::move(db)) {}

  std::filesystem::path path_;
  core::sqlite::Database db_;
};

}  // namespace quillet::server
