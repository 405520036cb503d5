// The share and settings commands through the command table, with real
// settings in a temporary configuration folder, real folders and a running
// host on a free port where a case needs one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/sqlite.hpp"
#include "desktop/texts.hpp"
#include "tests/support/desktop_commands.hpp"
#include "tests/support/desktop_host.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads one string field out of a JSON list and keeps the list's order, so callers can check names
// and their order in one matcher. A missing key or a value that is not a string throws and fails
// the test, so boolean fields such as "hasPassword" have to be read directly.
std::vector<std::string> field_of(const json& list, const char* key) {
  std::vector<std::string> values;
  for (const json& item : list) values.push_back(item.at(key).get<std::string>());
  return values;
}

// kind, device, share and detail of each event, newest first.
std::vector<std::string> events_of(const json& activity) {
  std::vector<std::string> events;
  for (const json& event : activity) {
    // at() throws on a missing key, so an event that concerns no share must still carry empty
    // strings. A disconnect without a share reads "disconnected|Host||".
    events.push_back(event.at("kind").get<std::string>() + "|" + event.at("device").get<std::string>() + "|" +
                     event.at("share").get<std::string>() + "|" + event.at("detail").get<std::string>());
  }
  return events;
}

// Each test gets its own host and command table. Commands go through commands_, while host_ checks
// their effect from outside: the saved settings, the HTTP answers and the number of the current
// run.
class ShareCommandsTest : public ::testing::Test {
 protected:
  HostManager& manager() { return host_.manager(); }

  // Saves the shares before running start_host, since the host is started from the saved settings.
  // The returned status carries the PIN that pairing needs and the shares in their saved order.
  json start(std::vector<core::ShareConfig> shares) {
    host_.save(host_.settings(std::move(shares)));
    json status = commands_.value("start_host");
    EXPECT_TRUE(host_.serving());
    return status;
  }
  // True once the restart after a change has stored run `generation`.
  bool restarted_as(std::uint64_t generation) {
    // Runs are counted from 0, so the first change to a started host leads to 1 and the second to
    // 2. The command answers before the restart is done, hence the polling.
    return eventually([&] { return host_.running_generation() == generation; });
  }
  // Asks for a share's files with a device's token. 200 means the running host still accepts that
  // token for that share.
  int files_status(const std::string& share_id, const std::string& token) {
    return host_.get("/api/v1/shares/" + share_id + "/files", {"-H", "Authorization: Bearer " + token})
        .status;
  }

  // Declared before commands_, whose initialiser uses the manager of this host. Swapping the two
  // members would read host_ before it is constructed.
  test_support::DesktopHost host_;
  test_support::DesktopCommands commands_{host_.manager()};
};

// Runs every case through the same add, check and remove cycle, comparing both the command's
// answer and what was stored.
TEST_F(ShareCommandsTest, AddShareBuildsTheEntryFromTheRecordAsObjectOrArray) {
  const fs::path photos = host_.folder("Photos");
  fs::create_directory_symlink(photos, host_.home().root() / "photos-link");
  struct Case {
    const char* label;
    json share;
    std::string name;
    std::optional<std::string> password;
    std::string scope;
    bool read_only;
  };
  // The expected values spell out the defaults. A missing, null or blank name becomes the folder's
  // name, while any other name keeps its spaces. A null or empty password means none, but one made
  // of spaces counts. In the array form the order is path, name, password, remote, read-only, and
  // values left off the end take the defaults.
  const std::vector<Case> cases{
      {"path only", {{"path", photos.string()}}, "Photos", std::nullopt, "local", false},
      {"blank name", {{"path", photos.string()}, {"name", " \t "}}, "Photos", std::nullopt, "local", false},
      {"name kept untrimmed",
       {{"path", photos.string()}, {"name", " My Pics "}},
       " My Pics ",
       std::nullopt,
       "local",
       false},
      {"null name and password",
       {{"path", photos.string()}, {"name", nullptr}, {"password", nullptr}},
       "Photos",
       std::nullopt,
       "local",
       false},
      {"empty password",
       {{"path", photos.string()}, {"password", ""}},
       "Photos",
       std::nullopt,
       "local",
       false},
      {"password of spaces", {{"path", photos.string()}, {"password", "  "}}, "Photos", "  ", "local", false},
      {"remote and read-only",
       {{"path", photos.string()}, {"remote", true}, {"readOnly", true}},
       "Photos",
       std::nullopt,
       "remote",
       true},
      {"array form", json::array({photos.string(), "Pics", "pw", true, false}), "Pics", "pw", "remote",
       false},
      {"short array", json::array({photos.string()}), "Photos", std::nullopt, "local", false},
      {"through a link",
       {{"path", (host_.home().root() / "photos-link").string()}},
       "Photos",
       std::nullopt,
       "local",
       false},
      {"unknown keys ignored",
       {{"path", photos.string()}, {"colour", "red"}},
       "Photos",
       std::nullopt,
       "local",
       false},
  };
  // One folder, shared once at a time: each case's share is removed again.
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const json answer = commands_.value("add_share", {{"share", c.share}});
    // The answer is the whole list of shares, not just the new one. A size of 1 shows that the
    // previous case's share is gone, and makes back() valid.
    ASSERT_EQ(answer.size(), 1u);
    const json& added = answer.back();
    EXPECT_EQ(added.at("name"), c.name);
    // Also holds for the case that sends "photos-link": the stored path is the folder the link
    // leads to, not the link.
    EXPECT_EQ(added.at("path"), photos.string());
    EXPECT_EQ(added.at("scope"), c.scope);
    EXPECT_EQ(added.at("readOnly"), c.read_only);
    // The answer only tells whether there is a password. Its text is compared further down, in the
    // saved settings.
    EXPECT_EQ(added.at("hasPassword"), c.password.has_value());
    EXPECT_THAT(added.at("devices"), IsEmpty());
    ids.insert(added.at("id").get<std::string>());

    const core::Config saved = host_.saved();
    ASSERT_EQ(saved.shares.size(), 1u);
    EXPECT_EQ(saved.shares.back().id, added.at("id"));
    EXPECT_EQ(saved.shares.back().path, photos);
    EXPECT_EQ(saved.shares.back().password, c.password);
    // Without this removal the next case would be refused, because it shares the same folder
    // again.
    EXPECT_THAT(commands_.value("remove_share", {{"id", added.at("id")}}), IsEmpty());
  }
  // Each add is a share of its own.
  EXPECT_EQ(ids.size(), cases.size());
}

// The same folder again, by whatever path (a link to it, a path with "."
// and "..", the path of a saved share that now is a link to it), under
// another name: refused, and the settings stay as they were.
TEST_F(ShareCommandsTest, AFolderAlreadySharedIsRefusedAndTheSettingsStayAsTheyWere) {
  const fs::path photos = host_.folder("Photos");
  const fs::path link = host_.home().root() / "photos-link";
  fs::create_directory_symlink(photos, link);
  // This share's folder is swapped for a link to "Music" after its path was fixed. The saved path
  // still ends in the old folder, but now resolves to "Music", so saved paths have to be resolved
  // as well as the one being added.
  auto through_link = host_.share("Old");
  fs::remove(through_link.path);
  fs::create_directory_symlink(host_.folder("Music"), through_link.path);
  // A saved share whose folder no longer exists, so its path cannot be resolved while the others
  // are compared.
  auto gone = host_.share("Gone");
  fs::remove(gone.path);
  // The share of "Photos" is named "Pictures", so a refusal can only come from the folder and not
  // from an equal name.
  host_.save(host_.settings({core::new_share_config(photos, "Pictures"), through_link, gone}));
  const core::Config before = host_.saved();
  // Taken after the setup's own save, so a later change of this time means that a refused command
  // wrote to the settings.
  const auto written = fs::last_write_time(host_.home().config_db());
  // In order: the folder itself, a link to it with another name and scope, a path that leaves and
  // re-enters it, and the folder which the saved "Old" share now links to.
  for (const json& share : {json{{"path", photos.string()}},
                            json{{"path", link.string()}, {"name", "Other"}, {"remote", true}},
                            json{{"path", (photos / ".." / "Photos" / ".").string()}},
                            json{{"path", host_.folder("Music").string()}}}) {
    SCOPED_TRACE(share.dump());
    EXPECT_EQ(commands_.error("add_share", {{"share", share}}), kFolderAlreadyShared);
  }
  EXPECT_EQ(fs::last_write_time(host_.home().config_db()), written);
  const core::Config after = host_.saved();
  // The sizes are asserted first because the loop indexes both lists with the same counter.
  ASSERT_EQ(after.shares.size(), before.shares.size());
  for (std::size_t i = 0; i < after.shares.size(); ++i) {
    EXPECT_EQ(after.shares[i].id, before.shares[i].id);
    EXPECT_EQ(after.shares[i].path, before.shares[i].path);
  }
  // A saved share whose folder is gone stops no other folder; a folder made
  // again at its path is its folder.
  fs::create_directory(gone.path);
  // The path resolves again now that the folder is back, so it matches the saved share that was
  // passed over before.
  EXPECT_EQ(commands_.error("add_share", {{"share", {{"path", gone.path.string()}}}}), kFolderAlreadyShared);
  // Three shares were saved at the start and none of the refused adds counted, so the new one
  // makes four.
  EXPECT_EQ(commands_.value("add_share", {{"share", {{"path", host_.folder("New").string()}}}}).size(), 4u);
}

TEST_F(ShareCommandsTest, AddShareOfAPathThatCannotBeCanonicalisedNamesThePathAsSent) {
  // The paths contain "." and ".." or nothing at all, so an error built from a normalised path
  // would differ from the text that was sent.
  for (const std::string& path : {std::string("relative/./nowhere/.."), std::string(""),
                                  (host_.home().root() / "gone" / ".." / "gone").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(commands_.error("add_share", {{"share", {{"path", path}}}}), "folder not found: " + path);
  }
  // A refused add must not leave a settings database behind, not even an empty one.
  EXPECT_FALSE(fs::exists(host_.home().config_db()));
}

// The settings load before the folder is looked for: settings that cannot
// be read are the answer, even for a folder that does not exist either.
TEST_F(ShareCommandsTest, AddShareAnswersTheSettingsLoadErrorBeforeAMissingFolder) {
  // Puts a directory where the database file belongs, which makes loading fail. The expected
  // message is then taken from load_config itself instead of being written out here.
  fs::create_directories(host_.home().config_db());
  const auto load_error = core::load_config(host_.home().config_db());
  ASSERT_FALSE(load_error.has_value());
  const std::string missing = (host_.home().root() / "nowhere").string();
  EXPECT_EQ(commands_.error("add_share", {{"share", {{"path", missing}}}}), load_error.error().message());
}

TEST_F(ShareCommandsTest, AReadCommandNeverWritesAndMissingSharesListsOnlyVanishedFolders) {
  const auto kept = host_.share("Kept");
  const auto gone = host_.share("Gone");
  const auto replaced = host_.share("Replaced");
  const auto linked = host_.share("Linked");
  // All four folders still exist at this save. They are changed afterwards, so the settings know
  // nothing of it.
  host_.save(host_.settings({kept, gone, replaced, linked}));
  fs::remove(gone.path);
  fs::remove(replaced.path);
  // Something exists at this path again, though not a folder. That is enough to keep the share out
  // of missing_shares.
  std::ofstream(replaced.path) << "now a file";
  // A link whose target vanished counts as missing: links are followed.
  fs::remove(linked.path);
  fs::create_directory_symlink(host_.home().root() / "nowhere", linked.path);
  const auto before = fs::last_write_time(host_.home().config_db());

  // The missing shares come in their saved order, and list_shares goes on listing them beside the
  // others.
  EXPECT_THAT(field_of(commands_.value("missing_shares"), "name"), ElementsAre("Gone", "Linked"));
  EXPECT_THAT(field_of(commands_.value("list_shares"), "name"),
              ElementsAre("Kept", "Gone", "Replaced", "Linked"));
  EXPECT_EQ(fs::last_write_time(host_.home().config_db()), before);
}

TEST_F(ShareCommandsTest, LegacyOnlySettingsAreAdoptedByTheFirstShareChange) {
  core::Config legacy = host_.settings();
  // The older form of the settings: one folder and password at the top level and no list of
  // shares.
  legacy.shared_folder = host_.folder("Old");
  legacy.share_password = "legacy-pw";
  host_.save(legacy);

  const json answer = commands_.value("add_share", {{"share", {{"path", host_.folder("New").string()}}}});
  // The adopted share comes before the new one and is called "Test Host", not "Old" after its
  // folder.
  EXPECT_THAT(field_of(answer, "name"), ElementsAre("Test Host", "New"));
  EXPECT_EQ(answer[0].at("hasPassword"), true);
  const core::Config saved = host_.saved();
  ASSERT_EQ(saved.shares.size(), 2u);
  EXPECT_EQ(saved.shares[0].id, answer[0].at("id"));
  EXPECT_EQ(saved.shares[0].password, "legacy-pw");
  // The top-level folder is cleared by the same save that turns it into a share, so the folder is
  // not held in both forms.
  EXPECT_FALSE(saved.shared_folder.has_value());
  // The adopted id lasts.
  EXPECT_EQ(commands_.value("list_shares")[0].at("id"), answer[0].at("id"));
}

TEST_F(ShareCommandsTest, ScopeAndPasswordChangesOnAStoppedHostOnlySave) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  // Loads the settings anew at every call, so the checks see what was stored and not a copy from
  // before the command.
  const auto saved_share = [&] { return host_.saved().shares.at(0); };

  EXPECT_EQ(commands_.value("set_share_scope", {{"id", docs.id}, {"remote", true}})[0].at("scope"), "remote");
  EXPECT_EQ(saved_share().scope, core::ShareMode::Remote);
  EXPECT_EQ(commands_.value("set_share_scope", {{"id", docs.id}, {"remote", false}})[0].at("scope"), "local");
  EXPECT_EQ(saved_share().scope, core::ShareMode::Local);

  EXPECT_EQ(
      commands_.value("set_share_password", {{"shareId", docs.id}, {"password", "  "}})[0].at("hasPassword"),
      true);
  // Spaces are a real password here, as in add_share. Only the empty string below removes it.
  EXPECT_EQ(saved_share().password, "  ");
  EXPECT_EQ(
      commands_.value("set_share_password", {{"shareId", docs.id}, {"password", ""}})[0].at("hasPassword"),
      false);
  EXPECT_EQ(saved_share().password, std::nullopt);

  // An id that matches nothing changes nothing and is no error.
  EXPECT_THAT(field_of(commands_.value("set_share_scope", {{"id", "nope"}, {"remote", true}}), "scope"),
              ElementsAre("local"));
  EXPECT_THAT(
      field_of(commands_.value("set_share_password", {{"shareId", "nope"}, {"password", "x"}}), "name"),
      ElementsAre("Docs"));
  // Scope and password were both set back above, so the whole share must equal the one first
  // saved. This also catches a change to a field that the earlier checks do not look at.
  EXPECT_EQ(saved_share(), docs);
  EXPECT_FALSE(manager().status().running);
}

TEST_F(ShareCommandsTest, SetHostNameTrimsTheNameAndRefusesABlankOneBeforeReadingAnything) {
  // The last case mixes ASCII whitespace with a no-break space and an em space, so trimming only
  // ASCII would let it through as a name.
  for (const char* blank : {"", "   ", " \t\n\u00a0\u2003 "}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(commands_.error("set_host_name", {{"name", blank}}), "Device name can\u2019t be empty.");
  }
  // Nothing has been saved in this test so far, so an existing file would mean that a refused name
  // had touched the settings.
  EXPECT_FALSE(fs::exists(host_.home().config_db()));

  host_.save(host_.settings({host_.share("Docs")}));
  // The no-break space at the end is trimmed like the ordinary spaces in front, while the space
  // between the two words stays.
  const json status = commands_.value("set_host_name", {{"name", "  Living Room\u00a0"}});
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("hostName"), "Living Room");
  EXPECT_EQ(host_.saved().host_name, "Living Room");
}

TEST_F(ShareCommandsTest, AChangeRestartsARunningHostWhoseDeviceStaysPaired) {
  const auto docs = host_.share("Docs");
  const json first = start({docs});
  const std::string token = host_.pair(docs.id, first.at("pin"), "Phone");
  ASSERT_EQ(files_status(docs.id, token), 200);

  const json shares = commands_.value("set_share_password", {{"shareId", docs.id}, {"password", "s3cret"}});
  EXPECT_EQ(shares[0].at("hasPassword"), true);
  // Without waiting for the new run, the checks below could still reach the old one and pass for
  // the wrong reason.
  ASSERT_TRUE(restarted_as(1));
  ASSERT_TRUE(host_.serving());
  // The device paired before the share had a password, and its token still works afterwards:
  // setting one does not force it to pair again.
  EXPECT_EQ(files_status(docs.id, token), 200);
  EXPECT_THAT(field_of(commands_.value("list_devices"), "name"), ElementsAre("Phone"));

  // Stopped until the restart stores its record, or already the new run:
  // the new name either way.
  EXPECT_EQ(commands_.value("set_host_name", {{"name", "Den"}}).at("hostName"), "Den");
  ASSERT_TRUE(restarted_as(2));
  const json status = commands_.value("host_status");
  EXPECT_EQ(status.at("hostName"), "Den");
  // A restart draws a new PIN but keeps the paired devices, so the PIN matters for new pairings
  // only.
  EXPECT_NE(status.at("pin"), first.at("pin"));
  EXPECT_THAT(status.at("shares")[0].at("devices"), ElementsAre("Phone"));
  EXPECT_EQ(files_status(docs.id, token), 200);
}

TEST_F(ShareCommandsTest, RemoveShareOnARunningHostRecordsItsEventsAndRevokesItsDevices) {
  const auto away = host_.share("Away");
  const auto home = host_.share("Home");
  const json first = start({away, home});
  const std::string pin = first.at("pin");
  // Three devices on the share to be removed and one on the share that stays, all paired with the
  // same PIN. This shows that the revocation is limited to one share.
  const std::string tablet = host_.pair(away.id, pin, "Tablet");
  const std::string laptop = host_.pair(away.id, pin, "Laptop");
  const std::string reader = host_.pair(away.id, pin, "Reader");
  const std::string phone = host_.pair(home.id, pin, "Phone");
  // The share's devices in the server's order, which its revocation answers
  // in too (ids are random, so this order is the server's, not the pairing's).
  const json status = commands_.value("host_status");
  // Index 0 is "Away" because it was saved first. The list must be read before the removal, which
  // takes the share and its devices out of the status.
  const auto away_devices = status.at("shares")[0].at("devices").get<std::vector<std::string>>();
  ASSERT_EQ(away_devices.size(), 3u);
  // Events from the start and the pairings are counted first, so that only what the removal adds
  // is compared.
  const std::size_t events_before = commands_.value("list_activity").size();

  EXPECT_THAT(field_of(commands_.value("remove_share", {{"id", away.id}}), "name"), ElementsAre("Home"));
  EXPECT_THAT(host_.saved().shares, ElementsAre(home));
  ASSERT_TRUE(restarted_as(1));
  ASSERT_TRUE(host_.serving());

  // Exactly the removal's events, newest first: the disconnect, then one
  // device_removed per revoked device in the order the revocation answered.
  const auto events = events_of(commands_.value("list_activity"));
  // Four more: one disconnect and three revoked devices. The restart must add no event of its own.
  ASSERT_EQ(events.size(), events_before + 4);
  // Recorded as disconnect, device 0, device 1, device 2. The list is newest first, so it reads 2,
  // 1, 0 and then the disconnect.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"device_removed|" + away_devices[2] + "|Away|Away",
                                      "device_removed|" + away_devices[1] + "|Away|Away",
                                      "device_removed|" + away_devices[0] + "|Away|Away",
                                      "disconnected|Host|Away|Away"}));
  EXPECT_THAT(field_of(commands_.value("list_devices"), "name"), ElementsAre("Phone"));
  EXPECT_EQ(commands_.value("host_status").at("connectedDevices"), 1);
  // Checks only that access is gone, since the test does not depend on which error status is
  // answered.
  for (const std::string& token : {tablet, laptop, reader}) EXPECT_NE(files_status(away.id, token), 200);
  EXPECT_EQ(files_status(home.id, phone), 200);

  // The revocations are in the state database: a fresh start has them too.
  commands_.value("stop_host");
  // The old run must have stopped answering before the next start, or the devices listed below
  // might not come from a fresh one.
  ASSERT_TRUE(host_.refusing());
  commands_.value("start_host");
  EXPECT_THAT(field_of(commands_.value("list_devices"), "name"), ElementsAre("Phone"));
}

TEST_F(ShareCommandsTest, RemoveShareOfAnUnknownIdStillRecordsTheHostsDisconnectAndRestarts) {
  const auto docs = host_.share("Docs");
  start({docs});
  EXPECT_THAT(field_of(commands_.value("remove_share", {{"id", "no-such-id"}}), "id"), ElementsAre(docs.id));
  ASSERT_TRUE(restarted_as(1));
  // No share matched the id, so the share and detail fields are empty. The event is still the
  // newest one, as the restart records nothing after it.
  EXPECT_EQ(events_of(commands_.value("list_activity")).at(0), "disconnected|Host||");
}

TEST_F(ShareCommandsTest, RemoveShareOnAStoppedHostRecordsAndRevokesNothing) {
  const auto away = host_.share("Away");
  const auto home = host_.share("Home");
  const json first = start({away, home});
  host_.pair(away.id, first.at("pin"), "Tablet");
  commands_.value("stop_host");
  ASSERT_TRUE(host_.refusing());

  EXPECT_THAT(field_of(commands_.value("remove_share", {{"id", away.id}}), "name"), ElementsAre("Home"));
  // Lets a wrongly started restart finish first. Otherwise the host could still look stopped here
  // and come up later.
  manager().wait_for_background_work();
  EXPECT_FALSE(manager().status().running);
  commands_.value("start_host");
  // The log is read after a new start, so it would also show events that the removal had stored
  // while the host was stopped.
  for (const std::string& event : events_of(commands_.value("list_activity"))) {
    EXPECT_FALSE(event.starts_with("disconnected") || event.starts_with("device_removed")) << event;
  }
  // The device's record stays in the state database, its share gone.
  const json devices = commands_.value("list_devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("name"), "Tablet");
  // The device still refers to the removed share, and with no share left to take a name from, the
  // field is empty.
  EXPECT_EQ(devices[0].at("share"), "");
}

TEST_F(ShareCommandsTest, RemovingTheLastShareLeavesTheHostStopped) {
  const auto docs = host_.share("Docs");
  start({docs});
  EXPECT_THAT(commands_.value("remove_share", {{"id", docs.id}}), IsEmpty());
  // The host must already refuse connections when the command returns, with no wait in between.
  // The wait that follows then rules out a later restart.
  EXPECT_TRUE(host_.refusing());
  manager().wait_for_background_work();
  EXPECT_EQ(commands_.value("host_status").at("running"), false);
  EXPECT_THAT(host_.saved().shares, IsEmpty());
  EXPECT_THAT(commands_.value("list_shares"), IsEmpty());
}

// A save that fails (the settings database refuses every write, while it
// still reads) answers the error and restarts nothing; a removal's events
// and revocations stand.
TEST_F(ShareCommandsTest, AFailedSaveAnswersTheErrorAndRestartsNothing) {
  const auto away = host_.share("Away");
  const auto home = host_.share("Home");
  const json first = start({away, home});
  host_.pair(away.id, first.at("pin"), "Tablet");
  const std::string phone = host_.pair(home.id, first.at("pin"), "Phone");
  const core::Config before = host_.saved();
  const std::size_t events_before = commands_.value("list_activity").size();
  // The trigger is stored in the database itself, so it also aborts inserts made through the
  // host's own connections. Reads do not fire it. A failed ASSERT in here leaves only the lambda,
  // not the test.
  const auto refuse_writes = [&](bool refuse) {
    auto db = core::sqlite::Database::open(host_.home().config_db());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(refuse ? "CREATE TRIGGER refuse BEFORE INSERT ON config BEGIN "
                                  "SELECT RAISE(ABORT, 'settings are read-only'); END"
                                : "DROP TRIGGER refuse")
                    .has_value());
  };
  refuse_writes(true);

  // Every id and folder here is valid, so the save is the only step left to fail.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"add_share", {{"share", {{"path", host_.folder("More").string()}}}}},
           {"set_share_scope", {{"id", home.id}, {"remote", true}}},
           {"set_share_password", {{"shareId", home.id}, {"password", "pw"}}},
           {"set_host_name", {{"name", "Other"}}},
           {"remove_share", {{"id", away.id}}},
       }) {
    SCOPED_TRACE(name);
    EXPECT_THAT(commands_.error(name, args), ::testing::HasSubstr("settings are read-only"));
  }
  refuse_writes(false);
  // Compares the complete settings, so a command that had saved part of its change would show up
  // too.
  EXPECT_EQ(host_.saved(), before);
  manager().wait_for_background_work();
  // The first run still serves: no restart drew a new PIN or a new state.
  EXPECT_EQ(host_.running_generation(), 0u);
  const json status = commands_.value("host_status");
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("pin"), first.at("pin"));
  EXPECT_EQ(files_status(home.id, phone), 200);
  // The removal's events were recorded before its save, and stand.
  const auto events = events_of(commands_.value("list_activity"));
  // Two more: the disconnect and the one device of "Away". The four other commands failed without
  // recording anything.
  ASSERT_EQ(events.size(), events_before + 2);
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2),
              ElementsAre("device_removed|Tablet|Away|Away", "disconnected|Host|Away|Away"));
  // "Tablet" stays revoked although its share is still in the settings, because the revocation is
  // not undone when the save fails.
  EXPECT_THAT(field_of(commands_.value("list_devices"), "name"), ElementsAre("Phone"));
}

// A folder where config.db should be: the settings cannot be read, every
// command answers the load error, and the running host goes on untouched.
TEST_F(ShareCommandsTest, UnreadableSettingsAreTheAnswerOfEveryCommand) {
  const auto docs = host_.share("Docs");
  start({docs});
  // Done while the host runs, so the commands find unreadable settings although the host itself
  // started from good ones.
  fs::remove(host_.home().config_db());
  fs::create_directory(host_.home().config_db());
  const auto load_error = core::load_config(host_.home().config_db());
  ASSERT_FALSE(load_error.has_value());

  // The folder exists and is not shared yet, so add_share has no other reason to refuse it.
  const json share = {{"path", host_.folder("More").string()}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"list_shares", json::object()},
           {"missing_shares", json::object()},
           {"add_share", {{"share", share}}},
           {"remove_share", {{"id", docs.id}}},
           {"set_share_scope", {{"id", docs.id}, {"remote", true}}},
           {"set_share_password", {{"shareId", docs.id}, {"password", "pw"}}},
           {"set_host_name", {{"name", "Other"}}},
           {"share_stats", {{"shareId", docs.id}}},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commands_.error(name, args), load_error.error().message());
  }
  manager().wait_for_background_work();
  // Still the first run: a command that cannot load the settings must not cause a restart.
  EXPECT_EQ(host_.running_generation(), 0u);
  EXPECT_TRUE(host_.serving());
  // Unlike a failed save, a failed load stops remove_share before it records its disconnect, so
  // the log must hold none.
  for (const std::string& event : events_of(commands_.value("list_activity"))) {
    EXPECT_FALSE(event.starts_with("disconnected")) << event;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
