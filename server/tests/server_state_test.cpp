/*
 * Runs ServerState against real SQLite files in a temporary folder and checks that its memory, its
 * file and its broadcast agree. A state starts in memory, attach_store loads the file and ties
 * later changes to it, and detach_store ends that tie. Most tests change a state through its
 * public calls, then read the file through a separate connection or load it into a second state.
 * The later tests cover handing one state over to the next, listing shares, closing the broadcast
 * and the order of locks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "server/server_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/server_facts.hpp"
#include "tests/support/sql_statements.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ShareMode;
using test_support::fixed_moment;
using test_support::LogCapture;
using test_support::make_info;
using test_support::make_share;
using test_support::kPeer;
using test_support::ManualClock;
using test_support::SqlStatements;
using test_support::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Every row of every table as text, to compare a file before and after.
std::map<std::string, std::vector<std::string>> dump(const fs::path& path) {
  // A file that does not open gives an empty map, so a caller comparing two dumps should first
  // check that the earlier one holds something.
  std::map<std::string, std::vector<std::string>> rows;
  auto db = core::sqlite::Database::open(path);
  if (!db) return rows;
  std::vector<std::string> tables;
  auto names = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (names && names->step().value_or(false)) tables.push_back(names->column_text(0).value_or(""));
  for (const auto& table : tables) {
    const std::string sql = "SELECT * FROM \"" + table + "\"";
    sqlite3_stmt* raw = nullptr;
    // The map entry is made after this check, so a table that cannot be read has no key at all,
    // while an empty table has a key with no rows.
    if (sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) continue;
    auto& out = rows[table];
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        const auto* text = sqlite3_column_text(raw, i);
        row += (text ? reinterpret_cast<const char*>(text) : "NULL");
        row += '|';
      }
      out.push_back(row);
    }
    // The statement was prepared through the raw handle, so it has to be finalized by hand before
    // the database object closes its connection.
    sqlite3_finalize(raw);
  }
  return rows;
}

// The WARN events of the state's own target.
std::vector<std::string> state_warnings(const LogCapture& log) {
  return log.messages(core::log::Level::Warn, "quillet_server::state");
}

StoredState load_file(const fs::path& path) {
  // Opens its own store on the path, so the result is what reached the disk and not what a state
  // holds in memory. A failed open and a failed load both give an empty StoredState, which is why
  // callers expect at least one row somewhere.
  auto store = StateStore::open(path);
  if (!store) return {};
  return store->load().value_or(StoredState{});
}

// Gives each test a fresh folder, a database path and a clock that moves when told to. Members are
// initialized in declaration order, so temp_ has to stay above db_path_. Nothing here creates the
// cfg folder; opening the store has to manage that.
class ServerStateTest : public testing::Test {
 protected:
  TempDir temp_;
  fs::path db_path_ = temp_.path() / "cfg" / "quillet-state.db";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(fixed_moment());

  // The state starts without a store, and each test attaches one if it needs it. States made in
  // the same test share clock_, so advancing it moves time for all of them.
  std::shared_ptr<ServerState> make_state(bool pairing_required = true) {
    return ServerState::create(make_info(pairing_required),
                               {make_share("id-photos", "Photos"), make_share("id-music", "Music")}, clock_);
  }
};

TEST_F(ServerStateTest, LogKeepsTheNewest200NewestFirst) {
  auto state = make_state();
  // Details run from 0 to 200, which is 201 events. With room for 200, event 0 falls out, leaving
  // 200 at the front and 1 at the back.
  for (int i = 0; i < 201; ++i) state->record_activity("upload", "Phone", "id-photos", std::to_string(i));
  const auto events = state->recent_activity();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().detail, "200");
  EXPECT_EQ(events.back().detail, "1");
}

TEST_F(ServerStateTest, EventsCarryTheTimeTheShareNameAndTheirOwnTexts) {
  auto state = make_state();
  state->record_activity("download", "Phone", "id-photos", "a.txt");
  // A quarter of a second turns 09:15:02Z into 09:15:02.25Z: the fraction loses its trailing zero,
  // and a whole second shows no fraction. The expected events also show the share's name where the
  // call passed its id.
  clock_->advance(250ms);
  state->record_activity("upload", "Tablet", "id-music", "b.mp3");
  EXPECT_THAT(state->recent_activity(),
              ElementsAre(ActivityEvent{"2025-03-01T09:15:02.25Z", "upload", "Tablet", "Music", "b.mp3"},
                          ActivityEvent{"2025-03-01T09:15:02Z", "download", "Phone", "Photos", "a.txt"}));
}

TEST_F(ServerStateTest, UnknownShareIdIsRecordedBroadcastAndPersistedWithAnEmptyName) {
  auto state = make_state();
  state->attach_store(db_path_);
  // Subscribing comes before the event, so that the message is there to receive. The filter is the
  // share id, which needs no matching share.
  auto receiver = state->activity_broadcast().subscribe("no-such-share");
  state->record_activity("delete", "Owner", "no-such-share", "x");

  const ActivityEvent expected{"2025-03-01T09:15:02Z", "delete", "Owner", "", "x"};
  EXPECT_THAT(state->recent_activity(), ElementsAre(expected));
  auto message = receiver.try_recv();
  // The outer optional says whether anything was waiting, the inner value whether it was a message
  // or an error; both must hold before the double dereference below.
  ASSERT_TRUE(message && message->has_value());
  EXPECT_EQ(**message, (ActivityMessage{"no-such-share", expected}));
  EXPECT_THAT(load_file(db_path_).events, ElementsAre(expected));
}

TEST_F(ServerStateTest, OpenFailureRunsFromMemory) {
  LogCapture log;
  fs::create_directories(db_path_);  // a folder where the file should be
  auto state = make_state();
  state->attach_store(db_path_);
  state->record_activity("upload", "Phone", "id-photos", "a");
  EXPECT_EQ(state->recent_activity().size(), 1u);
  // An empty result shows that the failed open left no store attached.
  EXPECT_FALSE(state->detach_store().has_value());
  // Still one warning after record_activity: without a store there is no save to fail, so the log
  // is not filled with repeats.
  ASSERT_EQ(state_warnings(log).size(), 1u);
  EXPECT_THAT(state_warnings(log)[0], StartsWith("could not open state database at " + db_path_.string() + ": "));
}

TEST_F(ServerStateTest, AttachLoadsClientsTokensAndLogAndCountsClients) {
  std::string token;
  {
    // The inner scope destroys the first state before the second one attaches, so everything
    // checked below has come through the file.
    auto first = make_state();
    first->attach_store(db_path_);
    token = first->create_client("id-photos", "Phone", "2025-03-01T09:15:02Z");
    first->create_client("id-music", "Tablet", "2025-03-01T09:15:02Z");
  }
  auto second = make_state();
  EXPECT_EQ(second->connected_devices(), 0u);
  second->attach_store(db_path_);
  EXPECT_EQ(second->connected_devices(), 2u);
  EXPECT_TRUE(second->token_valid_for(token, "id-photos"));
  // A token is bound to the share it was created for, and that binding has to survive the reload
  // too.
  EXPECT_FALSE(second->token_valid_for(token, "id-music"));
  EXPECT_EQ(second->client_name_for_token(token), "Phone");
  // The two events come from create_client, which records one for each new client. The newest is
  // first, hence Tablet at index 0.
  ASSERT_EQ(second->recent_activity().size(), 2u);
  EXPECT_EQ(second->recent_activity()[0].device, "Tablet");
}

TEST_F(ServerStateTest, StoredLogLongerThanTheLimitLoadsWholeAndTrimsOnTheNextEvent) {
  {
    auto store = StateStore::open(db_path_);
    ASSERT_TRUE(store);
    StoredState stored;
    // Stored events run from oldest to newest, the reverse of recent_activity. Detail 249 is
    // therefore the newest of these 250.
    for (int i = 0; i < 250; ++i)
      stored.events.push_back({"t", "upload", "Phone", "Photos", std::to_string(i)});
    ASSERT_TRUE(store->save(stored));
  }
  auto state = make_state();
  state->attach_store(db_path_);
  EXPECT_EQ(state->recent_activity().size(), 250u);
  state->record_activity("upload", "Phone", "id-photos", "new");
  const auto events = state->recent_activity();
  // The new event makes 251, and trimming to 200 keeps it plus the 199 newest stored ones, 249
  // down to 51.
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().detail, "new");
  EXPECT_EQ(events.back().detail, "51");
}

TEST_F(ServerStateTest, FailedLoadLeavesTheFileUntouchedAndTheStoreDetached) {
  {
    // Opening the store first creates the normal tables. A second connection then swaps tokens for
    // a table with other columns, so the file still opens but its state cannot be loaded.
    auto store = StateStore::open(db_path_);
    ASSERT_TRUE(store);
    auto db = core::sqlite::Database::open(db_path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "DROP TABLE tokens; CREATE TABLE tokens (token TEXT PRIMARY KEY, owner TEXT);"
        "INSERT INTO tokens VALUES ('precious', 'someone');"
        "INSERT INTO clients VALUES ('c1', 'Phone', 'full', '');"
        "INSERT INTO events (at, kind, device, share, detail) VALUES ('t', 'upload', 'Phone', 'P', 'kept')"));
  }
  const auto before = dump(db_path_);
  // Proves that the dump really read the file; otherwise two empty dumps would compare equal
  // further down.
  ASSERT_EQ(before.at("tokens").size(), 1u);

  LogCapture log;
  auto state = make_state();
  state->attach_store(db_path_);
  ASSERT_EQ(state_warnings(log).size(), 1u);
  EXPECT_THAT(state_warnings(log)[0], StartsWith("could not read persisted state: "));
  // The file does hold a client row and an event row, yet neither shows up: a load that fails part
  // way must not leave half a state in memory.
  EXPECT_EQ(state->connected_devices(), 0u);
  EXPECT_THAT(state->recent_activity(), IsEmpty());

  // Work goes on in memory; nothing reaches the file.
  state->create_client("id-photos", "Tablet", "");
  state->record_activity("upload", "Tablet", "id-photos", "a");
  // An explicit save is tried as well, since a whole save of this nearly empty state would wipe
  // the rows that could not be read.
  state->persist();
  EXPECT_EQ(dump(db_path_), before);
  EXPECT_FALSE(state->detach_store().has_value());
  EXPECT_EQ(state_warnings(log).size(), 1u);
}

TEST_F(ServerStateTest, SaveFailureIsLoggedAndMemoryStays) {
  auto state = make_state();
  state->attach_store(db_path_);
  state->record_activity("upload", "Phone", "id-photos", "first");
  {
    // Uses a connection of its own while the state keeps the file open. The trigger fires for the
    // detail 'second' alone, so the row already stored is unaffected and just the next save fails.
    auto db = core::sqlite::Database::open(db_path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse AFTER INSERT ON events WHEN NEW.detail = 'second'"
                 " BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
  }
  LogCapture log;
  state->record_activity("upload", "Phone", "id-photos", "second");
  // The trigger's own message must come through in the warning, so the log tells why SQLite
  // refused.
  EXPECT_THAT(state_warnings(log), ElementsAre("could not persist state: refused by trigger"));
  EXPECT_EQ(state->recent_activity().size(), 2u);
  ASSERT_EQ(load_file(db_path_).events.size(), 1u);
  EXPECT_EQ(load_file(db_path_).events[0].detail, "first");

  // The next save writes what the failed one lost as well.
  {
    auto db = core::sqlite::Database::open(db_path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  }
  // Any change that saves would do here. create_client adds an event of its own, which is why
  // three details are expected, oldest first.
  state->create_client("id-music", "Tablet", "");
  const auto stored = load_file(db_path_);
  EXPECT_EQ(stored.clients.size(), 1u);
  std::vector<std::string> details;
  for (const auto& event : stored.events) details.push_back(event.detail);
  EXPECT_THAT(details, ElementsAre("first", "second", "paired this device"));
}

// Saving by rows must leave the file as a whole save of the same state: a
// second state that carries this one over rewrites a file of its own whole,
// and both files load the same.
TEST_F(ServerStateTest, SavesByRowLeaveWhatAWholeSaveWrites) {
  auto state = make_state(/*pairing_required=*/false);
  state->attach_store(db_path_);
  for (int i = 0; i < 5; ++i) state->create_client("id-photos", "Phone " + std::to_string(i), "t");
  // With pairing off, the request creates the client at once instead of waiting for approval.
  // Revoking id-photos then removes the five phones but not this tablet, so Tablet and Laptop are
  // the two clients counted at the end.
  ASSERT_TRUE(state->request_pairing("id-music", "Tablet", "t", kPeer));
  state->revoke_share("id-photos");
  state->create_client("id-photos", "Laptop", "t");
  // Past the log's limit, so the oldest rows must go.
  for (std::size_t i = 0; i < ServerState::kActivityLimit; ++i) {
    state->record_activity("download", "Laptop", "id-photos", std::to_string(i));
  }

  auto rewritten = make_state(false);
  rewritten->attach_store(temp_.path() / "whole" / "quillet-state.db");
  // carry_over changes memory without saving, so persist has to follow it to produce the second
  // file.
  rewritten->carry_over(*state);
  rewritten->persist();

  const StoredState by_rows = load_file(db_path_);
  EXPECT_EQ(by_rows, load_file(temp_.path() / "whole" / "quillet-state.db"));
  // The counts also rule out that both files failed to load and compared equal as empty states.
  EXPECT_EQ(by_rows.clients.size(), 2u);
  EXPECT_EQ(by_rows.tokens.size(), 2u);
  EXPECT_EQ(by_rows.events.size(), ServerState::kActivityLimit);
  // And a new start of the host loads what it had.
  auto restarted = make_state(false);
  restarted->attach_store(db_path_);
  EXPECT_EQ(restarted->clients(), state->clients());
  EXPECT_EQ(restarted->recent_activity(), state->recent_activity());
}

// A pairing request with pairing off creates a client and records its
// event; what that writes must not grow with the clients already there.
TEST_F(ServerStateTest, APairingRequestWithPairingOffCostsTheSameStatementsWhateverTheClients) {
  // Records the SQL that runs. take() hands over what was gathered and starts afresh, so the first
  // call in the helper below drops the statements of the setup.
  SqlStatements statements;
  auto state = make_state(/*pairing_required=*/false);
  state->attach_store(db_path_);
  const auto cost_of_a_request = [&] {
    statements.take();
    EXPECT_TRUE(state->request_pairing("id-photos", "Phone", "t", kPeer));
    return statements.take();
  };
  const std::vector<std::string> first = cost_of_a_request();
  // create_client is given no peer, so these 300 clients do not count towards the bound on new
  // clients that applies to kPeer's requests.
  for (int i = 0; i < 300; ++i) state->create_client("id-music", "Tablet " + std::to_string(i), "t");
  const std::vector<std::string> later = cost_of_a_request();

  // By now the log is past its limit, whereas it was empty for the first request, so the trim has
  // to be issued in both cases for the lists to match.
  EXPECT_EQ(later, first);
  // One transaction: four rows of the client, its event, the log's trim.
  EXPECT_EQ(first.size(), 8u) << testing::PrintToString(first);
  // Six changes plus the opening and closing of the transaction make the eight statements. A
  // single COMMIT means that the client and its event are stored together or not at all.
  EXPECT_EQ(std::count(first.begin(), first.end(), "COMMIT"), 1);
  EXPECT_EQ(load_file(db_path_).clients.size(), 302u);
}

// Without a store nothing is written and nothing piles up for later.
TEST_F(ServerStateTest, ADetachedStateWritesNothing) {
  SqlStatements statements;
  auto state = make_state(false);
  state->attach_store(db_path_);
  state->create_client("id-photos", "Phone", "t");
  ASSERT_TRUE(state->detach_store().has_value());
  // Drops the statements of attaching and of the first client, so that what is taken below comes
  // from the detached state alone.
  statements.take();
  // From several peers, so that no peer's bound on new clients is reached.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(state->request_pairing("id-music", "Tablet", "t", PeerKey{"10.0.0." + std::to_string(i + 1)}));
  }
  state->revoke_share("id-photos");
  state->persist();
  EXPECT_THAT(statements.take(), IsEmpty());
  // The phone was revoked in memory after the detach, so its row remaining in the file shows that
  // the revocation did not reach the disk.
  EXPECT_EQ(load_file(db_path_).clients.size(), 1u);
}

TEST_F(ServerStateTest, CarryOverReplacesWhatAttachLoaded) {
  // This state never gets a store. Its client, open pairing session, waiting request and log exist
  // in memory alone, so carry_over is the one way they can reach the next state.
  auto previous = make_state();
  const std::string token = previous->create_client("id-photos", "Phone", "");
  const auto session = previous->start_pairing("id-music", kPeer);
  ASSERT_TRUE(session);
  const auto ticket = previous->request_pairing("id-photos", "Tablet", "", kPeer);
  ASSERT_TRUE(ticket);
  previous->record_activity("upload", "Phone", "id-photos", "old");

  {
    auto other = make_state();
    other->attach_store(db_path_);
    other->create_client("id-music", "Stranger", "");
    other->create_client("id-music", "Stranger 2", "");
  }
  auto next = make_state();
  next->attach_store(db_path_);
  // Makes sure the two strangers were really loaded; without them the checks below could not tell
  // replacing from merging.
  ASSERT_EQ(next->connected_devices(), 2u);
  // Runs after attach_store, so the previous state's memory wins over the rows just read from the
  // file.
  next->carry_over(*previous);

  EXPECT_EQ(next->connected_devices(), 1u);
  EXPECT_TRUE(next->token_valid_for(token, "id-photos"));
  EXPECT_EQ(next->share_device_names("id-music"), std::vector<std::string>{});
  EXPECT_EQ(next->recent_activity(), previous->recent_activity());
  EXPECT_EQ(next->poll_request("id-photos", ticket->request_id)->status, PendingStatus::Pending);
  // The session was opened on the previous state, so confirming it here shows that pairings under
  // way survive the handover.
  EXPECT_TRUE(next->confirm_pairing("id-music", *session, "123456", "Laptop", "", kPeer));
  // Nothing was saved by carry_over itself; the pairing above saved it all.
  const auto stored = load_file(db_path_);
  EXPECT_EQ(stored.clients.size(), 2u);
  // Phone's pairing, the "old" upload and Laptop's pairing; the strangers' events are gone from
  // the file as well.
  EXPECT_EQ(stored.events.size(), 3u);
}

TEST_F(ServerStateTest, OldStateDetachedOnRestartCannotOverwriteTheNewRows) {
  auto old_state = make_state();
  old_state->attach_store(db_path_);
  old_state->create_client("id-photos", "Phone", "");

  // The restart as the host manager does it.
  EXPECT_TRUE(old_state->detach_store().has_value());
  auto new_state = make_state();
  new_state->attach_store(db_path_);
  new_state->carry_over(*old_state);
  new_state->create_client("id-music", "Tablet", "");

  // A request still in flight on the old state finishes late.
  old_state->record_activity("download", "Phone", "id-photos", "late");
  old_state->revoke_share("id-photos");

  // The late calls changed the old state's memory only. Phone is still stored despite the
  // revocation, and the two events are the two pairings, without "late".
  const auto stored = load_file(db_path_);
  EXPECT_EQ(stored.clients.size(), 2u);
  ASSERT_EQ(stored.events.size(), 2u);
  EXPECT_EQ(stored.events[1].device, "Tablet");
}

TEST_F(ServerStateTest, SharesByExposureSortedByLowerCasedName) {
  auto state = ServerState::create(
      make_info(),
      {make_share("3", "gamma", ShareMode::Remote), make_share("1", "Beta"),
       make_share("2", "alpha", ShareMode::Remote), make_share("4", "Ärger"), make_share("5", "alp")},
      clock_);
  auto names = [](const std::vector<Share>& shares) {
    std::vector<std::string> out;
    for (const auto& share : shares) out.push_back(share.name);
    return out;
  };
  // Names are compared in lower case, so Beta falls between alpha and gamma, and alp precedes
  // alpha as its prefix. Ärger comes last because its first letter is encoded in bytes above the
  // ASCII range; no language's alphabet is applied.
  EXPECT_THAT(names(state->shares(Exposure::Lan)), ElementsAre("alp", "alpha", "Beta", "gamma", "Ärger"));
  // The tunnel shows just the shares in Remote mode, while the local network shows all five.
  EXPECT_THAT(names(state->shares(Exposure::Tunnel)), ElementsAre("alpha", "gamma"));
  EXPECT_TRUE(state->has_remote_share());
  EXPECT_EQ(exposure_name(Exposure::Lan), "Lan");
  EXPECT_EQ(exposure_name(Exposure::Tunnel), "Tunnel");

  auto local_only = ServerState::create(make_info(), {make_share("1", "a"), make_share("1", "b")}, clock_);
  EXPECT_THAT(local_only->shares(Exposure::Tunnel), IsEmpty());
  EXPECT_FALSE(local_only->has_remote_share());
  // A later share with the same id replaces the earlier one.
  ASSERT_NE(local_only->share("1"), nullptr);
  EXPECT_EQ(local_only->share("1")->name, "b");
  EXPECT_EQ(local_only->share("2"), nullptr);
}

TEST_F(ServerStateTest, ReleasingTheStateClosesItsBroadcast) {
  auto state = make_state();
  auto receiver = state->activity_broadcast().subscribe("id-photos");
  state->record_activity("upload", "Phone", "id-photos", "a");
  // Drops the last reference to the state while the receiver lives on, with one message still
  // waiting in it.
  state.reset();
  // A waiting message is delivered before the end is reported, so closing loses nothing; the next
  // call then returns Closed.
  EXPECT_TRUE(receiver.try_recv()->has_value());
  EXPECT_EQ(receiver.try_recv()->error().kind, RecvError::Kind::Closed);
}

#ifndef NDEBUG
// Built only when NDEBUG is not defined. EXPECT_DEATH runs its block in a child process, so the
// expected abort does not end the test run, and the message must name both locks.
TEST(LockOrderDeathTest, TakingTheStoreLockUnderTheMapsLockAborts) {
  EXPECT_DEATH(
      {
        RankedMutex store(LockRank::Store);
        RankedMutex maps(LockRank::Maps);
        std::lock_guard maps_lock(maps);
        std::lock_guard store_lock(store);
      },
      "lock order violated: taking the store lock while holding the maps lock");
  RankedMutex store(LockRank::Store);
  RankedMutex maps(LockRank::Maps);
  RankedMutex activity(LockRank::Activity);
  // The permitted order is store, then maps, then activity. Taking all three this way on one
  // thread must pass, which shows that the check does not abort on nesting as such.
  std::lock_guard a(store);
  std::lock_guard b(maps);
  std::lock_guard c(activity);
}
#endif

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
