/*
 * Checks how the settings record is found, loaded, saved and protected, and how default names and
 * shares are derived. The SettingsStore fixture points the environment at a temporary folder; its
 * tests then call load_config and save_config on that folder's database and use a separate SQLite
 * connection to plant bad data or inspect what was stored. A load takes the stored row if there is
 * one, the older config.toml only while no database exists, and fresh defaults otherwise. The
 * remaining tests need no database and set just the environment variables or random words they
 * depend on.
 */
#include "core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "core/sqlite.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using testing::HasSubstr;
using test_support::mode_of;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b,
// the two places where the version and variant bits sit.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Sets the umask for one scope. umask() returns the previous mask, which is the only way to learn
// it, so the constructor keeps that value for the destructor. The mask belongs to the whole
// process, not to one thread.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Settings folder redirected into a temporary folder; the computer name fixed
// so that default records are predictable.
class SettingsStore : public testing::Test {
 protected:
  // Must match what config_dir() gives for the XDG_CONFIG_HOME set below: its value plus
  // "quillet". The SettingsDir cases pin down that rule.
  fs::path folder() const { return temp_.path() / "xdg" / "quillet"; }
  fs::path db() const { return folder() / "config.db"; }

  // EXPECT instead of ASSERT, because ASSERT returns without a value and this function has a
  // result. `this->` is needed since the local variable `db` hides the member function of that
  // name.
  sqlite::Database open_db() {
    auto db = sqlite::Database::open(this->db());
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }
  // SQLite creates a missing database file but not the folder around it, so the folder is made
  // first. It runs on a connection of its own, which is closed again on return.
  void run_sql(std::string_view sql) {
    fs::create_directories(folder());
    auto db = open_db();
    auto done = db.exec(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Writes the row without going through save_config, so a test can store text that saving would
  // never produce. The table has the same form as the real one, and the JSON is bound as a
  // parameter, so quotes in it need no escaping.
  void store_row(std::string_view json) {
    fs::create_directories(folder());
    auto db = open_db();
    ASSERT_TRUE(db.exec("CREATE TABLE config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL)"));
    auto insert = db.prepare("INSERT INTO config (id, data) VALUES (1, ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, json));
    ASSERT_TRUE(insert->run());
  }
  // Returns nullopt when the query fails, when there is no row and when the value is NULL. The
  // connection is opened with the create flag, so this and count() can bring a database file into
  // being; check that no file exists before calling them, not after.
  std::optional<std::string> stored_text() {
    auto db = open_db();
    auto select = db.prepare("SELECT data FROM config WHERE id = 1");
    if (!select) return std::nullopt;
    auto row = select->step();
    if (!row || !*row) return std::nullopt;
    return select->column_text(0);
  }
  // Gives the first column of the first row as a number, so the query has to return at least one
  // row.
  std::int64_t count(std::string_view sql) {
    auto db = open_db();
    auto select = db.prepare(sql);
    EXPECT_TRUE(select) << select.error().message();
    EXPECT_TRUE(select->step().value_or(false));
    return select->column_int64(0);
  }

  // Has to stay the first member: members are initialised in the order of declaration and the two
  // after it read its path. They are also destroyed before it, so the folder outlives the
  // variables that point to it.
  TempDir temp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (temp_.path() / "xdg").string()};
  ScopedEnv home_{"HOME", (temp_.path() / "home").string()};
  // The hyphen is replaced by a space, so the default host name in these tests is "test box".
  // Without this variable it would depend on the machine.
  ScopedEnv computer_{"COMPUTERNAME", "test-box"};
};

// A record whose values differ from the defaults, so that a field dropped in saving or loading
// makes the comparison fail. The names hold quotes, a line break and non-ASCII letters to exercise
// JSON escaping. Both the older shared_folder and the share list are filled, which the
// effective_shares test relies on.
Config sample_config() {
  Config config;
  config.host_name = "Studio \"A\" – Ü";
  config.port = 0;
  config.shared_folder = "/srv/old share";
  config.read_only = true;
  config.mdns_enabled = false;
  config.require_pairing = false;
  config.share_password = "";
  config.share_mode = ShareMode::Remote;
  config.shares = {
      {"0b9a4a52-3c1e-4d8f-9a55-0d3f6a1b2c3d", "Photos", "/home/u/Pictures", "s3cret", ShareMode::Remote,
       true},
      {"7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5", "Music\n\"live\"", "/home/u/My Music", std::nullopt,
       ShareMode::Local, false},
  };
  config.device_id = "e7d3c1b2-a4f5-4e6d-9c8b-7a6f5e4d3c2b";
  config.bind = "127.0.0.1";
  return config;
}

// --- Where the settings live --------------------------------------------

struct DirCase {
  const char* name;
  friend void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> dir;  // nullopt: the folder cannot be determined
};

class SettingsDir : public testing::TestWithParam<DirCase> {};

// config_dir() and config_db_path() must agree: the database lies directly in the folder, and when
// the folder cannot be determined both report the same error.
TEST_P(SettingsDir, FollowsTheEnvironmentAtEveryCall) {
  const DirCase& c = GetParam();
  ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
  ScopedEnv home("HOME", c.home);
  auto dir = config_dir();
  auto db = config_db_path();
  if (c.dir) {
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, fs::path(*c.dir));
    ASSERT_TRUE(db);
    EXPECT_EQ(*db, fs::path(*c.dir) / "config.db");
  } else {
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(dir.error().message(), "config error: cannot determine config directory");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), dir.error());
  }
}

// XDG_CONFIG_HOME counts only as an absolute path; "conf" is passed over in favour of HOME, which
// gets ".config" inserted. HOME has to be absolute as well, otherwise there is no folder at all
// and no fallback to the working directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsDir,
    testing::Values(DirCase{"xdg_absolute", "/x/conf", "/home/u", "/x/conf/quillet"},
                    DirCase{"xdg_relative_ignored", "conf", "/home/u", "/home/u/.config/quillet"},
                    DirCase{"xdg_empty_ignored", "", "/home/u", "/home/u/.config/quillet"},
                    DirCase{"xdg_unset", std::nullopt, "/home/u", "/home/u/.config/quillet"},
                    DirCase{"xdg_only", "/x/conf", std::nullopt, "/x/conf/quillet"},
                    DirCase{"neither", std::nullopt, std::nullopt, std::nullopt},
                    DirCase{"home_relative", std::nullopt, "home/u", std::nullopt},
                    DirCase{"both_empty", "", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stored JSON texts ----------------------------------------------------

struct StoredCase {
  const char* name;
  friend void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }
  const char* json;
  const char* error;  // a fragment of the CoreError::Json text; nullptr when the record loads
};

// SettingsStore already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class SettingsStoredRecord : public SettingsStore, public testing::WithParamInterface<StoredCase> {};

// The accepted cases all use the host name "h" and the device id "d", so one pair of checks serves
// them all. A new case that should load has to keep these two values.
TEST_P(SettingsStoredRecord, LoadsOrNamesTheFault) {
  const StoredCase& c = GetParam();
  store_row(c.json);
  auto loaded = load_config(db());
  if (c.error == nullptr) {
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->host_name, "h");
    EXPECT_EQ(loaded->device_id, "d");
    return;
  }
  // The text after << is evaluated only when the assertion fails, and then `loaded` does hold a
  // record, so dereferencing it is valid.
  ASSERT_FALSE(loaded) << "loaded " << *config_to_json(*loaded);
  EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Json);
  EXPECT_THAT(loaded.error().message(), HasSubstr(c.error));
  // MatchesRegex has to match the whole message, so the line and column must stand at its very
  // end.
  EXPECT_THAT(loaded.error().message(), testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"));
}

// 65535 and 0 load while 70000 and -1 do not: the port has to fit 16 bits. Keys are
// case-sensitive, so "Port" with a text value is just an unknown key. A share may also be an array
// in field order, with the members left out taking their defaults. null is accepted for the
// optional fields but not for `bind`.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsStoredRecord,
    testing::Values(
        StoredCase{"required_only", R"({"host_name":"h","port":1,"device_id":"d"})", nullptr},
        StoredCase{"any_order", R"({"device_id":"d","port":65535,"host_name":"h"})", nullptr},
        StoredCase{
            "unknown_keys_ignored",
            R"({"zz":{"a":[1,{"b":null}]},"host_name":"h","port":0,"Port":"x","device_id":"d","extra":true})",
            nullptr},
        StoredCase{"null_optionals",
                   R"({"host_name":"h","port":1,"device_id":"d","shared_folder":null,"share_password":null,)"
                   R"("shares":[{"id":"i","name":"n","path":"/p","password":null}]})",
                   nullptr},
        StoredCase{"share_as_array",
                   R"({"host_name":"h","port":1,"device_id":"d","shares":[["i","n","/p"]]})", nullptr},
        StoredCase{"missing_port", R"({"host_name":"h","device_id":"d"})", "missing field `port`"},
        StoredCase{"missing_all_required", R"({"bind":"::"})", "missing field `host_name`"},
        StoredCase{"missing_device_id", R"({"host_name":"h","port":1})", "missing field `device_id`"},
        StoredCase{"port_too_large", R"({"host_name":"h","port":70000,"device_id":"d"})",
                   "invalid value: integer `70000`, expected u16"},
        StoredCase{"port_negative", R"({"host_name":"h","port":-1,"device_id":"d"})", "expected u16"},
        StoredCase{"port_as_text", R"({"host_name":"h","port":"7391","device_id":"d"})",
                   "invalid type: string"},
        StoredCase{"mode_capitalised", R"({"host_name":"h","port":1,"device_id":"d","share_mode":"Remote"})",
                   "unknown variant `Remote`, expected `local` or `remote`"},
        StoredCase{"scope_capitalised",
                   R"({"host_name":"h","port":1,"device_id":"d","shares":[{"id":"i","name":"n","path":"/p",)"
                   R"("scope":"LOCAL"}]})",
                   "unknown variant `LOCAL`"},
        StoredCase{"host_name_twice", R"({"host_name":"h","port":1,"host_name":"g","device_id":"d"})",
                   "duplicate field `host_name`"},
        StoredCase{"share_without_path",
                   R"({"host_name":"h","port":1,"device_id":"d","shares":[{"id":"i","name":"n"}]})",
                   "missing field `path`"},
        StoredCase{"bind_null", R"({"host_name":"h","port":1,"device_id":"d","bind":null})",
                   "invalid type: null"},
        StoredCase{"cut_short", R"({"host_name":"h","port":1)", ""},
        StoredCase{"trailing_text", R"({"host_name":"h","port":1,"device_id":"d"} x)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `expected` is built from a default Config, so a changed default would change both sides of the
// comparison. The literal values checked after it are what pins the defaults down; they matter
// because they fill in keys that a stored record lacks.
TEST_F(SettingsStore, RecordWithOnlyRequiredKeysTakesTheDefaults) {
  store_row(R"({"host_name":"Den","port":8080,"device_id":"abc"})");
  auto loaded = load_config(db());
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config expected;
  expected.host_name = "Den";
  expected.port = 8080;
  expected.device_id = "abc";
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(loaded->bind, "0.0.0.0");
  EXPECT_TRUE(loaded->mdns_enabled);
  EXPECT_TRUE(loaded->require_pairing);
  EXPECT_FALSE(loaded->read_only);
  EXPECT_EQ(loaded->share_mode, ShareMode::Local);
  EXPECT_TRUE(loaded->shares.empty());
  EXPECT_FALSE(loaded->shared_folder);
  EXPECT_FALSE(loaded->share_password);
}

// --- Loading without a stored row ------------------------------------------

TEST_F(SettingsStore, NoDatabaseAndNoLegacyFileGivesFreshDefaultsAndCreatesNothing) {
  // Loads twice because nothing is written: each call makes up its own device id. A caller that
  // wants a lasting id has to save the record.
  auto first = load_config(db());
  auto second = load_config(db());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->host_name, "test box");
  EXPECT_EQ(first->port, 7391);
  EXPECT_THAT(first->device_id, testing::MatchesRegex("[0-9a-f-]{36}"));
  EXPECT_NE(first->device_id, second->device_id);
  // Looks at the parent of the settings folder, so this also proves that loading made no folders
  // on the way.
  EXPECT_FALSE(fs::exists(temp_.path() / "xdg"));
}

// A table without a row is not an error; it means the same as never having saved.
TEST_F(SettingsStore, EmptyTableGivesDefaults) {
  run_sql("CREATE TABLE config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL)");
  auto loaded = load_config(db());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->host_name, "test box");
  EXPECT_TRUE(std::regex_match(loaded->device_id, kUuid));
}

// SQLite takes a file of zero bytes as a valid empty database. Loading adds the missing table but
// no row, so the defaults it returns are still not stored.
TEST_F(SettingsStore, ZeroByteDatabaseGetsItsTableAndGivesDefaults) {
  fs::create_directories(folder());
  write_file(db(), "");
  auto loaded = load_config(db());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->port, 7391);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'config'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM config"), 0);
}

TEST_F(SettingsStore, LegacyFileIsReadWhileNoDatabaseExistsAndLeftAlone) {
  fs::create_directories(folder());
  const std::string legacy =
      "host_name = \"Attic\"\nport = 9000\ndevice_id = \"dev-1\"\n\n[[shares]]\nid = \"s1\"\nname = "
      "\"Films\"\n"
      "path = \"/media/films\"\nscope = \"remote\"\n";
  // The device id comes from this text, which is why two loads give equal records here, unlike
  // fresh defaults. Reading it must neither create the database nor rewrite the file.
  write_file(folder() / "config.toml", legacy);

  auto first = load_config(db());
  auto second = load_config(db());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->host_name, "Attic");
  EXPECT_EQ(first->port, 9000);
  ASSERT_EQ(first->shares.size(), 1u);
  EXPECT_EQ(first->shares[0].scope, ShareMode::Remote);
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_EQ(read_file(folder() / "config.toml"), legacy);

  // Once saved, the database is the only source, whatever the file holds.
  ASSERT_TRUE(save_config(*first, db()));
  // Text that cannot be parsed as TOML: if the file were still consulted once a database exists,
  // the next load would fail.
  write_file(folder() / "config.toml", "this is = = not toml");
  auto after = load_config(db());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, *first);
}

// A faulty older file must be reported and not replaced by defaults, since saving those would hide
// the user's settings for good.
TEST_F(SettingsStore, LegacyFaultsPassThrough) {
  fs::create_directories(folder());
  write_file(folder() / "config.toml", "host_name = \"x\"\n");
  auto bad = load_config(db());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::TomlDe);
  EXPECT_THAT(bad.error().message(), HasSubstr("missing field `port`"));

  fs::remove(folder() / "config.toml");
  // A folder in place of the file makes reading fail whatever rights the test runs with; removing
  // read permission would not stop root.
  fs::create_directory(folder() / "config.toml");
  auto unreadable = load_config(db());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), CoreError::Kind::Io);
}

// --- Saving ------------------------------------------------------------------

TEST_F(SettingsStore, SaveThenLoadGivesTheSameRecord) {
  const Config config = sample_config();
  auto saved = save_config(config, db());
  ASSERT_TRUE(saved) << saved.error().message();
  auto loaded = load_config(db());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, config);

  // The second save has to replace the row instead of adding one. Removing a share shows that the
  // stored list is rewritten as a whole and not merged with the earlier one.
  Config changed = *loaded;
  changed.host_name = "Renamed";
  remove_share_config(changed, changed.shares[0].id);
  ASSERT_TRUE(save_config(changed, db()));
  auto reloaded = load_config(db());
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(*reloaded, changed);
  EXPECT_EQ(count("SELECT count(*) FROM config"), 1);
}

// Fixes the exact bytes: no blanks, keys in this order, and absent optionals written as null
// instead of left out. Only the device id is random, so it is spliced in from the record.
TEST_F(SettingsStore, FreshRecordIsStoredAsCompactJsonInFieldOrder) {
  const Config config = default_config();
  ASSERT_TRUE(save_config(config, db()));
  const std::string expected =
      R"({"host_name":"test box","port":7391,"shared_folder":null,"read_only":false,)"
      R"("mdns_enabled":true,"require_pairing":true,"share_password":null,)"
      R"("share_mode":"local","shares":[],"device_id":")" +
      config.device_id + R"(","bind":"0.0.0.0"})";
  EXPECT_EQ(stored_text(), expected);
  EXPECT_TRUE(std::regex_match(config.device_id, kUuid));
}

TEST_F(SettingsStore, SharesAreStoredWithTheirKeysInOrder) {
  Config config = default_config();
  // The second share names only four members; its scope and read_only come from the member
  // defaults and must still be written out as "local" and false.
  config.shares = {{"i", "n", "/p", "pw", ShareMode::Remote, true}, {"j", "m", "/q", std::nullopt}};
  ASSERT_TRUE(save_config(config, db()));
  EXPECT_THAT(
      stored_text().value_or(""),
      HasSubstr(R"("shares":[{"id":"i","name":"n","path":"/p","password":"pw","scope":"remote",)"
                R"("read_only":true},{"id":"j","name":"m","path":"/q","password":null,"scope":"local",)"
                R"("read_only":false}],)"));
  EXPECT_EQ(share_mode_text(ShareMode::Remote), "remote");
  EXPECT_EQ(share_mode_text(ShareMode::Local), "local");
}

TEST_F(SettingsStore, PathThatIsNotUtf8IsRefusedAndNothingIsStored) {
  Config bad = default_config();
  // 0xff and 0xfe cannot occur in UTF-8. The share's name, taken from the folder, gets replacement
  // characters for such bytes, so it is the path that makes the save fail.
  bad.shares.push_back(new_share_config("/srv/\xff\xfe"));

  // Before any save: no database appears, so config.toml would still be read.
  auto first = save_config(bad, db());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Json);
  EXPECT_EQ(first.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(db()));

  // With a good row in place, a second refused save must leave it untouched. This time the bad
  // byte is in shared_folder and the share list is empty, so that path is shown to be checked too.
  const Config good = sample_config();
  ASSERT_TRUE(save_config(good, db()));
  const auto before = stored_text();
  bad.shared_folder = fs::path("/\x80");
  bad.shares.clear();
  ASSERT_FALSE(save_config(bad, db()));
  EXPECT_EQ(stored_text(), before);
}

TEST_F(SettingsStore, FailingStatementLeavesThePreviousRow) {
  const Config good = sample_config();
  ASSERT_TRUE(save_config(good, db()));
  const auto before = stored_text();
  // The trigger lets the save reach the database and then aborts it. It fires only on UPDATE, so
  // the expected message also shows that saving over an existing row updates it instead of
  // deleting and inserting.
  run_sql(
      "CREATE TRIGGER frozen BEFORE UPDATE ON config BEGIN SELECT RAISE(ABORT, 'settings are frozen'); END");
  Config changed = good;
  changed.port = 1234;
  auto saved = save_config(changed, db());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_THAT(saved.error().message(), HasSubstr("settings are frozen"));
  EXPECT_EQ(stored_text(), before);
}

TEST_F(SettingsStore, FolderThatCannotBeCreatedIsIo) {
  // With a plain file at this path the folder below it cannot be created, again whatever rights
  // the test runs with. The failure must come out as Io, not as an SQLite error from a later open.
  write_file(temp_.path() / "xdg", "a file where the folder should be");
  auto saved = save_config(default_config(), db());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
}

// --- Failing queries are errors, not defaults ----------------------------------

struct BrokenCase {
  const char* name;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
  // SQL that builds a database SQLite itself can read, but whose table or value does not fit what
  // loading expects.
  const char* setup;
  const char* error;  // fragment of the CoreError::Sqlite text
};

class SettingsBrokenStore : public SettingsStore, public testing::WithParamInterface<BrokenCase> {};

// Each of these databases has to give an error. Falling back to defaults would look like a normal
// first start, and the next save could then overwrite the user's record.
TEST_P(SettingsBrokenStore, LoadFailsWithSqliteAndKeepsTheData) {
  run_sql(GetParam().setup);
  auto loaded = load_config(db());
  ASSERT_FALSE(loaded) << "loaded " << *config_to_json(*loaded);
  EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_THAT(loaded.error().message(), HasSubstr(GetParam().error));
}

// SQLite converts a blob or number to text on request, so only a look at the column type can
// refuse these rows. The integer case declares `data` without a type, because a TEXT column would
// turn 42 into text while storing it. The NULL case leaves out NOT NULL for a similar reason: the
// row could not be inserted otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsBrokenStore,
    testing::Values(
        BrokenCase{"wrong_schema", "CREATE TABLE config (id INTEGER PRIMARY KEY, payload TEXT)",
                   "no such column"},
        BrokenCase{"null_value",
                   "CREATE TABLE config (id INTEGER PRIMARY KEY, data); INSERT INTO config VALUES (1, NULL)",
                   "NULL"},
        BrokenCase{"blob_value",
                   "CREATE TABLE config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL);"
                   "INSERT INTO config VALUES (1, X'7B7D')",
                   "not text"},
        BrokenCase{"integer_value",
                   "CREATE TABLE config (id INTEGER PRIMARY KEY, data); INSERT INTO config VALUES (1, 42)",
                   "not text"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes do not begin with SQLite's file header. SQLite reads the file only when first used, so
// opening still succeeds and the error comes from a later statement.
TEST_F(SettingsStore, DamagedFileIsSqlite) {
  fs::create_directories(folder());
  write_file(db(), std::string(4096, 'x'));
  auto loaded = load_config(db());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Sqlite);
}

// An exclusive transaction on a second connection keeps the load from reading. The load has to
// wait for the busy timeout and then fail, so this test takes about five seconds.
TEST_F(SettingsStore, DatabaseLockedByAnotherConnectionFailsAfterTheWait) {
  ASSERT_TRUE(save_config(sample_config(), db()));
  auto holder = open_db();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder.exec("UPDATE config SET data = data"));

  const auto started = std::chrono::steady_clock::now();
  auto loaded = load_config(db());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), CoreError::Kind::Sqlite);
  EXPECT_THAT(loaded.error().message(), HasSubstr("locked"));
  // Database::kBusyTimeout is 5000 ms; the bound lies a little lower because SQLite's sleeps need
  // not add up to it exactly. There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // Once the lock is gone the same load has to work and give the old record: a lock is a passing
  // error and leaves no trace in the file.
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  auto after = load_config(db());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, sample_config());
}

// --- File modes ----------------------------------------------------------------

TEST_F(SettingsStore, NewFolderAndDatabaseAreOwnerOnly) {
  // Under this mask new folders would normally get 0755 and new files 0644, so the stricter modes
  // checked below cannot come from the environment.
  ScopedUmask umask(022);
  ASSERT_TRUE(save_config(sample_config(), db()));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_EQ(mode_of(temp_.path() / "xdg"), 0755u) << "the folder above is not ours to change";
}

TEST_F(SettingsStore, OpenFolderDatabaseAndJournalsAreTightened) {
  ScopedUmask umask(022);
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  // A database left in write-ahead mode by another connection, readable by all.
  auto holder = open_db();
  // Write-ahead mode is recorded in the database file, and the -wal and -shm files live only while
  // a connection is open. `holder` therefore has to stay open until the end; closing the last
  // connection would normally delete both files.
  ASSERT_TRUE(holder.exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(holder.exec("CREATE TABLE config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL)"));
  fs::path wal = db(), shm = db();
  wal += "-wal";
  shm += "-shm";
  ASSERT_TRUE(fs::exists(wal));
  ASSERT_TRUE(fs::exists(shm));
  // Opens up all three files explicitly, so that the modes found after saving are the work of
  // save_config. The two side files count as well, since the -wal file can contain the stored
  // record.
  for (const fs::path& file : {db(), wal, shm}) ::chmod(file.c_str(), 0644);

  ASSERT_TRUE(save_config(sample_config(), db()));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_EQ(mode_of(wal), 0600u);
  EXPECT_EQ(mode_of(shm), 0600u);
}

// A load alone has to repair the mode, so a database from a looser setup is closed off at the next
// start even if nothing is saved.
TEST_F(SettingsStore, LoadTightensAnOpenDatabase) {
  ASSERT_TRUE(save_config(sample_config(), db()));
  ::chmod(db().c_str(), 0644);
  ASSERT_TRUE(load_config(db()));
  EXPECT_EQ(mode_of(db()), 0600u);
}

// The folder given here is not the settings folder, so its mode must stay as it is, while the
// database file in it is still made private to the owner.
TEST_F(SettingsStore, ForeignFolderIsNotChanged) {
  ScopedUmask umask(022);
  const fs::path elsewhere = temp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  ASSERT_TRUE(save_config(sample_config(), elsewhere / "config.db"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(elsewhere / "config.db"), 0600u);
}

// --- Default host name -------------------------------------------------------------

struct HostNameCase {
  const char* name;
  friend void PrintTo(const HostNameCase& c, std::ostream* os) { *os << c.name; }
  std::optional<std::string> computer_name;
  std::optional<std::string> host_name;
  const char* expected;
};

class SettingsHostName : public testing::TestWithParam<HostNameCase> {};

// The injected word is present in each case but matters only where no usable name is found. Both
// variables are set before the call, so the real environment has no influence.
TEST_P(SettingsHostName, ComesFromTheEnvironment) {
  const HostNameCase& c = GetParam();
  ScopedEnv computer("COMPUTERNAME", c.computer_name);
  ScopedEnv host("HOSTNAME", c.host_name);
  ScopedRandomOverride drawn({42});  // the random name's number: 1000 + 42
  EXPECT_EQ(default_host_name(), c.expected);
}

// The name is cut at the first dot, trimmed, and only then are hyphens and underscores replaced:
// "OFFICE-PC_2.workgroup" becomes "OFFICE PC 2", and "-_-" stays as three blanks. A COMPUTERNAME
// that is blank before the dot leads straight to the random name, although HOSTNAME is set; one
// that is not valid UTF-8 is skipped and HOSTNAME is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsHostName,
    testing::Values(
        HostNameCase{"domain_cut_and_separators", "OFFICE-PC_2.workgroup", std::nullopt, "OFFICE PC 2"},
        HostNameCase{"computer_name_first", "desk", "other", "desk"},
        HostNameCase{"host_name_fallback", std::nullopt, " lab_machine.example.org ", "lab machine"},
        HostNameCase{"trimmed_around_dot", " a . b", std::nullopt, "a"},
        HostNameCase{"unicode_white_space", "\u00a0Box\u2003", std::nullopt, "Box"},
        HostNameCase{"blank_before_dot_is_random", "  .local", "other-box", "Zephlet Host 1042"},
        HostNameCase{"empty_is_random", "", "other-box", "Zephlet Host 1042"},
        HostNameCase{"not_trimmed_after_replacing", "-_-", std::nullopt, "   "},
        HostNameCase{"invalid_utf8_skipped", "\xff\xfe", "spare_box", "spare box"}),
    [](const auto& info) { return std::string(info.param.name); });

// The number is 1000 plus a draw below 9000, so the words 0 and 8999 give the two ends of the
// range and the name has four digits in any case.
TEST(SettingsHostNameRandom, NumberRunsFrom1000To9999) {
  ScopedEnv computer("COMPUTERNAME", "");
  {
    ScopedRandomOverride drawn({0});
    EXPECT_EQ(default_host_name(), "Zephlet Host 1000");
  }
  {
    ScopedRandomOverride drawn({8999});
    EXPECT_EQ(default_host_name(), "Zephlet Host 9999");
  }
}

// The machine's own name, when neither variable is set: read in a child that
// has a UTS namespace of its own, so this machine's name is never touched.
std::optional<std::string> host_name_in_namespace(const std::string& machine_name) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The child works on its own copy of the environment and the override, so the changes below need
  // no undoing. It leaves with _exit, which skips the exit handlers and static destructors it
  // inherited from the test program.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string answer = "\x01";  // "could not set up"
    // Creating a UTS namespace needs privileges that a container or build machine may withhold.
    // The child then sends the marker byte, and the caller skips the test instead of failing it.
    if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(machine_name.data(), machine_name.size()) == 0) {
      ::unsetenv("COMPUTERNAME");
      ::unsetenv("HOSTNAME");
      ScopedRandomOverride drawn({7});
      answer = default_host_name();
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[256];
  // One read may return only part of the answer, so it loops until the pipe ends. That end arrives
  // only because the parent has closed its own copy of the writing side above; otherwise this
  // would block forever.
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The marker is a control character, which no name expected here contains, so it cannot be
  // mistaken for a real answer.
  if (answer == "\x01") return std::nullopt;
  return answer;
}

TEST(SettingsHostNameMachine, UsedWhenNoVariableIsSet) {
  auto named = host_name_in_namespace("lab-box_7.example.org");
  if (!named) GTEST_SKIP() << "no UTS namespace available";
  EXPECT_EQ(*named, "lab box 7");
  // Nothing stands before the dot, so the machine's name is as unusable as a blank variable, and
  // the child's injected 7 gives 1000 + 7.
  EXPECT_EQ(host_name_in_namespace(".localdomain"), "Zephlet Host 1007");
}

TEST_F(SettingsStore, DefaultConfigDrawsANewDeviceIdEveryTime) {
  const Config a = default_config();
  const Config b = default_config();
  EXPECT_TRUE(std::regex_match(a.device_id, kUuid));
  EXPECT_NE(a.device_id, b.device_id);
  // Apart from the host name and the device id, default_config() must equal a plain Config. That
  // keeps a fresh record and one loaded with missing keys on the same defaults.
  Config expected;
  expected.host_name = "test box";
  expected.device_id = a.device_id;
  EXPECT_EQ(a, expected);
}

// --- Shares ----------------------------------------------------------------------

TEST(SettingsEffectiveShares, ConfiguredSharesWinOverTheLegacyFolder) {
  // The sample has both a share list and the older shared_folder. Full equality shows that the
  // folder is not added as an extra share and that the stored ids are kept.
  Config config = sample_config();
  const auto shares = effective_shares(config);
  EXPECT_EQ(shares, config.shares);
}

// Without a share list, the single-folder settings are turned into one share: name from the host
// name, password, scope and read-only flag from the record. The share is built anew at each call,
// so its id differs between calls.
TEST(SettingsEffectiveShares, LegacyFolderBecomesOneShareWithANewIdEachTime) {
  Config config;
  config.host_name = "Den";
  config.shared_folder = "/srv/media";
  config.share_password = "pw";
  config.share_mode = ShareMode::Remote;
  config.read_only = true;
  const auto first = effective_shares(config);
  const auto second = effective_shares(config);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].name, "Den");
  EXPECT_EQ(first[0].path, fs::path("/srv/media"));
  EXPECT_EQ(first[0].password, "pw");
  EXPECT_EQ(first[0].scope, ShareMode::Remote);
  EXPECT_TRUE(first[0].read_only);
  EXPECT_TRUE(std::regex_match(first[0].id, kUuid));
  EXPECT_NE(first[0].id, second[0].id);

  // A blank host name is no use as a share name, so the last part of the folder's path takes its
  // place. With neither shares nor a folder the result is an empty list, not an error.
  config.host_name = " ";
  EXPECT_EQ(effective_shares(config)[0].name, "media");
  config.shared_folder.reset();
  EXPECT_TRUE(effective_shares(config).empty());
}

struct NewShareCase {
  const char* name;
  friend void PrintTo(const NewShareCase& c, std::ostream* os) { *os << c.name; }
  const char* path;
  // The name asked for by the caller; nullopt leaves the choice to the folder.
  std::optional<std::string> given;
  const char* expected;
};

class SettingsNewShareName : public testing::TestWithParam<NewShareCase> {};

// Beyond the name, a new share has to start with a fresh id, no password, local scope and writing
// allowed. The path is kept as given, even where the name ignores a trailing separator or dot.
TEST_P(SettingsNewShareName, FollowsTheGivenNameOrTheFolder) {
  const NewShareCase& c = GetParam();
  const ShareConfig share = new_share_config(c.path, c.given);
  EXPECT_EQ(share.name, c.expected);
  EXPECT_EQ(share.path, fs::path(c.path));
  EXPECT_TRUE(std::regex_match(share.id, kUuid)) << share.id;
  EXPECT_FALSE(share.password);
  EXPECT_EQ(share.scope, ShareMode::Local);
  EXPECT_FALSE(share.read_only);
}

// A blank name counts as none, but a usable one keeps its outer blanks: " Music " is not trimmed.
// "/" and ".." offer no folder name, hence the fixed text. The byte 0xff is replaced by U+FFFD,
// written here as its three UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsNewShareName,
    testing::Values(NewShareCase{"root_has_no_name", "/", std::nullopt, "Shared folder"},
                    NewShareCase{"dot_dot_has_no_name", "/srv/..", std::nullopt, "Shared folder"},
                    NewShareCase{"folder_name", "/home/u/Music", std::nullopt, "Music"},
                    NewShareCase{"trailing_separator", "/home/u/Music/", std::nullopt, "Music"},
                    NewShareCase{"trailing_dot", "/home/u/Music/.", std::nullopt, "Music"},
                    NewShareCase{"blank_name_takes_folder", "/home/u/Jazz", "  ", "Jazz"},
                    NewShareCase{"empty_name_takes_folder", "/home/u/Jazz", "", "Jazz"},
                    NewShareCase{"name_kept_untrimmed", "/home/u/Jazz", " Music ", " Music "},
                    NewShareCase{"invalid_utf8_folder", "/srv/b\xff", std::nullopt, "b\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsNewShare, IdsAreNew) { EXPECT_NE(new_share_config("/a").id, new_share_config("/a").id); }

TEST(SettingsShareList, AddFindAndRemoveByIdIncludingDuplicates) {
  Config config;
  ShareConfig a = new_share_config("/a", "A");
  ShareConfig b = new_share_config("/b", "B");
  ShareConfig c = new_share_config("/c", "C");
  ShareConfig twin = new_share_config("/twin", "Twin");
  // Gives two shares the same id, which add_share_config accepts without complaint. Lookup and
  // removal then have to treat the pair differently, as checked below.
  twin.id = a.id;

  EXPECT_EQ(add_share_config(config, a), a.id);
  add_share_config(config, b);
  add_share_config(config, twin);
  add_share_config(config, c);
  ASSERT_EQ(config.shares.size(), 4u);

  ASSERT_NE(find_share(config, a.id), nullptr);
  EXPECT_EQ(find_share(config, a.id)->name, "A") << "the first of two with the same id";
  // The first eight characters of a valid id must not match: ids are compared in full.
  EXPECT_EQ(find_share(config, a.id.substr(0, 8)), nullptr);
  EXPECT_EQ(find_share(config, "nope"), nullptr);
  // The pointer leads into the config's own list, so writing through it changes the stored share;
  // `c` was added last and is therefore at index 3.
  find_share(config, c.id)->read_only = true;
  EXPECT_TRUE(config.shares[3].read_only);

  remove_share_config(config, "unknown");
  EXPECT_EQ(config.shares.size(), 4u);
  // Removal takes out all shares with the id, unlike find_share, which stops at the first. Both
  // "A" and "Twin" go, and the others keep their order.
  remove_share_config(config, a.id);
  ASSERT_EQ(config.shares.size(), 2u);
  EXPECT_EQ(config.shares[0].name, "B");
  EXPECT_EQ(config.shares[1].name, "C");
}

struct SlugCase {
  const char* name;
  friend void PrintTo(const SlugCase& c, std::ostream* os) { *os << c.name; }
  const char* share_name;
  const char* slug;
};

class SettingsShareSlug : public testing::TestWithParam<SlugCase> {};

// The overload for a share must give the same slug as the one for a plain name, so both run on
// each case.
TEST_P(SettingsShareSlug, LowerCasesThenMaps) {
  EXPECT_EQ(share_slug(std::string_view(GetParam().share_name)), GetParam().slug);
  ShareConfig share;
  share.name = GetParam().share_name;
  EXPECT_EQ(share_slug(share), GetParam().slug);
}

// Lower-casing comes first: the Kelvin sign turns into a plain "k" and survives. Then each
// character that is not an ASCII letter or digit becomes one hyphen, and hyphens at the ends are
// removed: "Ünïcode" goes through "-n-code" to "n-code". Runs inside are not merged. A name
// without any ASCII letter or digit gives an empty slug, which callers have to expect.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsShareSlug,
                         testing::Values(SlugCase{"words_and_digits", "Holiday Photos 2024!",
                                                  "holiday-photos-2024"},
                                         SlugCase{"accented_letters_become_hyphens", "Ünïcode", "n-code"},
                                         SlugCase{"hyphens_trimmed_at_ends", "--Été--", "t"},
                                         SlugCase{"kelvin_sign_lowers_to_k", "20\u212a", "20k"},
                                         SlugCase{"dotted_capital_i", "\u0130stanbul", "i-stanbul"},
                                         SlugCase{"runs_are_kept", "a  b__c", "a--b--c"},
                                         SlugCase{"nothing_ascii", "日本", ""}, SlugCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
