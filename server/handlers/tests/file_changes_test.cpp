/*
 * Checks deleting, renaming and making folders in a share, by the answer and by what is left on
 * the disk. Apart from one test that calls core directly, a test lays out files and links in a
 * TestHost's shares, sends requests through host.json and compares status, body and tree. Delete
 * asks for the share's gate and the host PIN but works on a read-only share; rename and new folder
 * ask for a writable share and no PIN. Links recur because they could carry a change out of the
 * share. Deletes leave an activity event, while renames and new folders leave none.
 */
#include "server/handlers/file_changes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "tests/support/narrowed_creation_mask.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/lan_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

const std::string kDelete = share_path(kLocalShare, "/files");
const std::string kRename = share_path(kLocalShare, "/files/rename");
const std::string kFolders = share_path(kLocalShare, "/folders");

// dump() writes compact JSON with sorted keys, so its result can be compared with an answer byte
// by byte.
std::string json_body(const nlohmann::json& value) { return value.dump(); }

// Adds the PIN to the headers given, so a bearer token passed in stays beside it.
http::Headers with_pin(http::Headers headers = {}) {
  headers.add("x-master-pin", std::string(kPin));
  return headers;
}

// One combination of gate and PIN for a delete of old.txt, with the exact answer it must get.
struct DeleteGateCase {
  std::string name;
  bool pairing_required;
  std::string share_id;
  bool token;  // a token of a client of that share
  std::optional<std::string> pin;
  std::uint16_t status;
  std::string body;
};

// Lets GoogleTest print the case by its name instead of dumping its bytes.
void PrintTo(const DeleteGateCase& c, std::ostream* out) { *out << c.name; }

class DeleteChecks : public ::testing::TestWithParam<DeleteGateCase> {};

// Both the gate and the host PIN must pass; the read-only flag is not asked.
TEST_P(DeleteChecks, NeedTheGateAsAReadAndTheHostPin) {
  const DeleteGateCase& c = GetParam();
  TestHost host({.pairing_required = c.pairing_required});
  const Folder tree = c.share_id == kLocalShare ? host.files(kLocalShare) : host.files(kRemoteShare);
  tree.write("old.txt", "bye");
  http::Headers headers;
  // This replaces the whole header set, so the PIN can only be added after it.
  if (c.token) headers = bearer(host.pair(c.share_id, "Phone"));
  if (c.pin) headers.add("x-master-pin", *c.pin);
  const auto answer =
      host.json("DELETE", share_path(c.share_id, "/files"), R"({"path":"old.txt"})", headers);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  // The file must be gone after a 200 and still be there after any other status.
  EXPECT_EQ(fs::exists(tree.path("old.txt")), c.status != 200);
}

// With pairing on, a right PIN without a token gets 401 and not 403, so the gate speaks before the
// PIN is judged. The last case sends " 123456\t" and succeeds: blanks around the PIN do not count.
INSTANTIATE_TEST_SUITE_P(
    FileChanges, DeleteChecks,
    ::testing::Values(DeleteGateCase{"token_without_pin", true, std::string(kLocalShare), true, std::nullopt,
                                     403, error_body("this action requires the owner master PIN")},
                      DeleteGateCase{"token_with_wrong_pin", true, std::string(kLocalShare), true, "654321",
                                     403, error_body("this action requires the owner master PIN")},
                      DeleteGateCase{"pin_without_token", true, std::string(kLocalShare), false,
                                     std::string(kPin), 401, error_body("missing bearer token")},
                      DeleteGateCase{"pin_without_token_pairing_off", false, std::string(kLocalShare), false,
                                     std::string(kPin), 200, json_body({{"deleted", "/old.txt"}})},
                      DeleteGateCase{"pin_and_token_on_a_read_only_share", true, std::string(kRemoteShare), true,
                                     std::string(kPin), 200, json_body({{"deleted", "/old.txt"}})},
                      DeleteGateCase{"pin_and_token", true, std::string(kLocalShare), true, " 123456\t", 200,
                                     json_body({{"deleted", "/old.txt"}})}),
    [](const auto& info) { return info.param.name; });

// Guessing the host PIN through delete spends the owner budget like any
// owner route: then even the right PIN is turned away for a while.
TEST(DeleteFile, WrongPinsRunIntoTheAttemptLimit) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("old.txt", "bye");
  std::uint16_t status = 0;
  int wrong = 0;
  // The number of tries allowed is not fixed here. The bound of 20 just ends the loop if no 429
  // comes, and the check after it then fails.
  while (status != 429 && wrong < 20) {
    status = host.json("DELETE", kDelete, R"({"path":"old.txt"})", {{"x-master-pin", "000000"}}).status;
    if (status != 429) {
      EXPECT_EQ(status, 403);
    }
    ++wrong;
  }
  EXPECT_EQ(status, 429);
  // The right PIN gets 429 as well, so the limit is asked before the PIN is compared.
  EXPECT_EQ(host.json("DELETE", kDelete, R"({"path":"old.txt"})", with_pin()).status, 429);
  EXPECT_TRUE(fs::exists(host.files(kLocalShare).path("old.txt")));
}

TEST(DeleteFile, NeverTheShareRoot) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("keep.txt", "x");
  // Four spellings of the root: nothing, a slash, a backslash read as a separator, and a step down
  // and up again. No folder "a" exists, yet "a/.." still counts as the root and not as a missing
  // path.
  for (const char* path : {"", "/", "\\", "a/.."}) {
    SCOPED_TRACE(path);
    // The PIN is right, so the 403 comes from the rule about the root; the body tells it from the
    // PIN's own 403.
    const auto answer = host.json("DELETE", kDelete, json_body({{"path", path}}), with_pin());
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, error_body("refusing to delete the shared root"));
  }
  EXPECT_TRUE(fs::exists(host.files(kLocalShare).path("keep.txt")));
  EXPECT_TRUE(host.activity().empty());
}

// A link inside the share that leads back up names the root by another path;
// deleting through it must not empty the share. The way it takes leaves the
// share for a moment, so it is refused as any path out of the share is.
TEST(DeleteFile, NeverTheShareRootThroughALinkBackUp) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("keep.txt", "x");
  // canonical needs a path that exists, hence keep.txt. The root's real name is needed because the
  // path below is built from its last part.
  const fs::path root = fs::canonical(host.files(kLocalShare).path("keep.txt")).parent_path();
  // A relative target is read from the folder the link stands in. With a root of /tmp/s, "up"
  // leads to /tmp and "up/s" is the root again.
  fs::create_directory_symlink("..", root / "up");
  const std::string path = "up/" + root.filename().string();
  const auto answer = host.json("DELETE", kDelete, json_body({{"path", path}}), with_pin());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, error_body("path escapes the shared folder"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

// A folder goes with everything in it; the answer echoes the request's path,
// the event names the entry and "Owner", whatever token came along.
TEST(DeleteFile, RemovesATreeAndRecordsTheOwner) {
  TestHost host;
  // Set up before the pairing and the deletes, so it would also catch a line the pairing logs
  // under the target checked below.
  test_support::LogCapture log;
  host.files(kLocalShare).write("Photos/Old/a.jpg", "1");
  host.files(kLocalShare).write("Photos/Old/deeper/b.jpg", "2");
  host.files(kLocalShare).write("Photos/keep.jpg", "3");
  const auto token = bearer(host.pair(kLocalShare, "Phone"));

  // After JSON decoding the path has single backslashes. They are taken as separators, and the
  // answer gives the path with slashes and a leading one.
  const auto file = host.json("DELETE", kDelete, R"({"path":"Photos\\Old\\a.jpg"})", with_pin(token));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, json_body({{"deleted", "/Photos/Old/a.jpg"}}));
  // The slash at the end is dropped in the answer.
  const auto tree = host.json("DELETE", kDelete, R"({"path":"/Photos/Old/"})", with_pin(token));
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body, json_body({{"deleted", "/Photos/Old"}}));

  EXPECT_FALSE(fs::exists(host.files(kLocalShare).path("Photos/Old")));
  EXPECT_TRUE(fs::exists(host.files(kLocalShare).path("Photos/keep.jpg")));
  const auto events = host.activity();
  // This list runs from the oldest to the newest, so index 0 is the pairing and the loop starts at
  // 1.
  ASSERT_EQ(events.size(), 3u);  // the pairing, then the two deletes
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, "delete");
    EXPECT_EQ(events[i].device, "Owner");
    EXPECT_EQ(events[i].share, "Movies");
  }
  // The event carries just the last part of the path, "a.jpg" for /Photos/Old/a.jpg; the log line
  // below has the whole path.
  EXPECT_EQ(events[1].detail, "a.jpg");
  EXPECT_EQ(events[2].detail, "Old");
  const auto logged = log.events(core::log::Level::Info, "quillet_server::handlers");
  // Two lines for two deletes: the pairing adds none at this level under this target.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].message, "deleted");
  EXPECT_EQ(*logged[1].field("path"), "/Photos/Old");
  EXPECT_EQ(*logged[1].field("share"), kLocalShare);
}

// A link to a folder is a folder to the test, but only the link goes.
TEST(DeleteFile, ALinkToAFolderLosesOnlyTheLink) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("real/precious.txt", "keep me");
  // The link's target comes first and its name in the share second.
  host.files(kLocalShare).link(host.files(kLocalShare).path("real"), "shortcut");
  const auto answer = host.json("DELETE", kDelete, R"({"path":"shortcut"})", with_pin());
  EXPECT_EQ(answer.status, 200);
  // symlink_status looks at the link itself, where a plain exists would follow it and ask about
  // the folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host.files(kLocalShare).path("shortcut"))));
  EXPECT_EQ(host.files(kLocalShare).read("real/precious.txt"), "keep me");
}

TEST(DeleteFile, RefusesWhatIsNotInTheShare) {
  TestHost host({.pairing_required = false});
  host.files(kRemoteShare).write("theirs.txt", "x");
  // This link leads into the other share's folder, so a delete that followed it would remove a
  // file that belongs to another share.
  host.files(kLocalShare).link(host.files(kRemoteShare).path(), "outside");
  EXPECT_EQ(host.json("DELETE", kDelete, R"({"path":"missing.txt"})", with_pin()).body,
            error_body("not found"));
  // Unlike the shortcut above, the link is a step on the way here and not the entry to delete, so
  // following it would leave the share.
  EXPECT_EQ(host.json("DELETE", kDelete, R"({"path":"outside/theirs.txt"})", with_pin()).body,
            error_body("path escapes the shared folder"));
  EXPECT_EQ(host.json("DELETE", kDelete, R"({"path":"../x"})", with_pin()).body,
            error_body("path escapes the shared folder"));
  EXPECT_TRUE(fs::exists(host.files(kRemoteShare).path("theirs.txt")));
  // A body without "path" is refused before any check.
  const auto unread = host.json("DELETE", kDelete, R"({"file":"x"})");
  EXPECT_EQ(unread.status, 422);
  // Plain text, unlike the JSON object that the other refusals carry.
  EXPECT_EQ(*unread.headers.find("content-type"), "text/plain; charset=utf-8");
}

// An entry that vanished between the resolution and the removal must fail
// the delete (500), not count as deleted.
TEST(DeleteFile, AnEntryGoneBeforeTheRemovalIsAFailure) {
  // Calls core directly, as the moment between resolving and removing cannot be hit reliably
  // through a request.
  TempDir tree;
  tree.write("tree/a/b.txt", "x");
  tree.write("file.txt", "y");
  // O_PATH gives a descriptor that names the folder without opening it for reading, which is
  // enough as a base for the *at calls. O_DIRECTORY makes the open fail on anything but a folder.
  const core::FileDescriptor folder(::open(tree.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(core::remove_tree_at(folder.get(), "tree").has_value());
  EXPECT_TRUE(core::remove_tree_at(folder.get(), "file.txt").has_value());
  EXPECT_FALSE(fs::exists(tree.path("tree")));
  // Both names were removed just above, so a second removal finds what a lost race would leave:
  // nothing.
  for (const char* name : {"tree", "file.txt"}) {
    const auto gone = core::remove_tree_at(folder.get(), name);
    ASSERT_FALSE(gone.has_value());
    // Io is one of the kinds that ApiError::from_core turns into a 500 with "internal error".
    EXPECT_EQ(gone.error().kind(), core::CoreError::Kind::Io);
    EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
  }
}

// One rename in the tree that the test lays out afresh, with its answer and the traces it must
// leave or not leave.
struct RenameCase {
  std::string name;
  std::string from;
  std::string to;
  std::uint16_t status;
  std::string body;
  // After the call: files and their contents, and paths that must not exist.
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> absent;
};

void PrintTo(const RenameCase& c, std::ostream* out) { *out << c.name; }

class Renames : public ::testing::TestWithParam<RenameCase> {};

TEST_P(Renames, MoveInsideTheShareOrRefuse) {
  const RenameCase& c = GetParam();
  TestHost host({.pairing_required = false});
  const Folder tree = host.files(kLocalShare);
  tree.write("a.txt", "from a");
  tree.write("b.txt", "from b");
  tree.write("dir/x.txt", "x in dir");
  tree.folder("other");
  tree.link(tree.path("b.txt"), "link-to-b");
  // The target "ghost" does not exist. A write that followed this link would create it in the
  // other share, which is looked for at the end.
  tree.link(host.files(kRemoteShare).path("ghost"), "dangling");
  host.files(kLocalShare).link(host.files(kRemoteShare).path(), "outside");

  // Neither a PIN nor a token is sent: with pairing off, a rename asks for neither.
  const auto answer = host.json("PATCH", kRename, json_body({{"from", c.from}, {"to", c.to}}));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  for (const auto& [path, content] : c.files) EXPECT_EQ(tree.read(path), content) << path;
  // Asks about the entry itself, so that a dangling link left at the path would count as existing
  // too.
  for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(tree.path(path)))) << path;
  EXPECT_FALSE(fs::exists(host.files(kRemoteShare).path("ghost")));
  EXPECT_TRUE(host.activity().empty());
}

// A rename onto a file replaces it: b.txt then reads "from a" and a.txt is gone. A missing target
// folder is not made, unlike with a new folder, and ends in a 500 with the source untouched. A
// link at the target's name is refused even if it points inside the share, so b.txt keeps its
// content behind link-to-b.
INSTANTIATE_TEST_SUITE_P(
    FileChanges, Renames,
    ::testing::Values(
        RenameCase{"replaces_a_file",
                   "a.txt",
                   "b.txt",
                   200,
                   json_body({{"from", "/a.txt"}, {"to", "/b.txt"}}),
                   {{"b.txt", "from a"}},
                   {"a.txt"}},
        RenameCase{"into_an_existing_folder",
                   "dir\\x.txt",
                   "other/x.txt",
                   200,
                   json_body({{"from", "/dir/x.txt"}, {"to", "/other/x.txt"}}),
                   {{"other/x.txt", "x in dir"}},
                   {"dir/x.txt"}},
        RenameCase{"into_a_missing_folder",
                   "dir/x.txt",
                   "nowhere/x.txt",
                   500,
                   error_body("internal error"),
                   {{"dir/x.txt", "x in dir"}},
                   {"nowhere"}},
        RenameCase{"to_the_root",
                   "a.txt",
                   "",
                   400,
                   error_body("cannot rename the root folder"),
                   {{"a.txt", "from a"}},
                   {}},
        RenameCase{"from_the_root",
                   "/",
                   "elsewhere",
                   400,
                   error_body("cannot rename the root folder"),
                   {},
                   {"elsewhere"}},
        RenameCase{"from_nothing", "missing.txt", "c.txt", 404, error_body("not found"), {}, {"c.txt"}},
        RenameCase{"to_outside",
                   "a.txt",
                   "../a.txt",
                   403,
                   error_body("path escapes the shared folder"),
                   {{"a.txt", "from a"}},
                   {}},
        RenameCase{"through_a_link_out",
                   "a.txt",
                   "outside/a.txt",
                   403,
                   error_body("path escapes the shared folder"),
                   {{"a.txt", "from a"}},
                   {}},
        // Writes never go through a link standing at the target's name.
        RenameCase{"onto_a_dangling_link",
                   "a.txt",
                   "dangling",
                   403,
                   error_body("path escapes the shared folder"),
                   {{"a.txt", "from a"}},
                   {}},
        RenameCase{"onto_a_link_inside",
                   "a.txt",
                   "link-to-b",
                   403,
                   error_body("path escapes the shared folder"),
                   {{"a.txt", "from a"}, {"b.txt", "from b"}},
                   {}}),
    [](const auto& info) { return info.param.name; });

// One folder request with its answer; an empty list of folders means that nothing may be made.
struct FolderCase {
  std::string name;
  std::string path;
  std::uint16_t status;
  std::string body;
  std::vector<std::string> folders;  // must be real folders afterwards
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class NewFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(NewFolders, AreMadeWithTheirParentsOrRefused) {
  const FolderCase& c = GetParam();
  TestHost host({.pairing_required = false});
  const Folder tree = host.files(kLocalShare);
  tree.folder("exists");
  tree.write("file.txt", "x");
  tree.folder("target");
  tree.link(tree.path("target"), "link-to-folder");
  // Making a folder through this link would put "ghost" into the other share.
  tree.link(host.files(kRemoteShare).path("ghost"), "dangling");
  tree.link(host.files(kRemoteShare).path(), "outside");

  const auto answer = host.json("POST", kFolders, json_body({{"path", c.path}}));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  for (const auto& folder : c.folders) {
    // Does not follow links, so a link that points to a folder would not pass for a real one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree.path(folder)))) << folder;
  }
  // Nothing appeared outside the share, nor behind the links.
  EXPECT_FALSE(fs::exists(host.files(kRemoteShare).path("ghost")));
  // The other share starts out empty, so whatever stands there now came through a link.
  EXPECT_TRUE(fs::is_empty(host.files(kRemoteShare).path()));
  // True just for the case that lists "target/sub", where target must have gained a folder; for
  // {"a", "a/b", "a/b/c"} or an empty list it must still be empty. The check for empty comes first
  // because folders[0] needs an element.
  const bool behind_link = !c.folders.empty() && c.folders[0].starts_with("target");
  EXPECT_EQ(fs::is_empty(tree.path("target")), !behind_link);
  EXPECT_EQ(tree.read("file.txt"), "x");
  EXPECT_TRUE(host.activity().empty());
}

// Asking for a folder that exists gives 201 as well, so the request can be repeated. A link is
// followed on the way but not at the end: link-to-folder/sub makes target/sub and answers with the
// path as asked, while link-to-folder itself gets 403, although it points to a folder in the
// share.
INSTANTIATE_TEST_SUITE_P(
    FileChanges, NewFolders,
    ::testing::Values(
        FolderCase{
            "with_its_parents", "a\\b/c", 201, json_body({{"created", "/a/b/c"}}), {"a", "a/b", "a/b/c"}},
        FolderCase{"that_exists", "exists/", 201, json_body({{"created", "/exists"}}), {"exists"}},
        FolderCase{"where_a_file_is", "file.txt", 500, error_body("internal error"), {}},
        FolderCase{"below_a_file", "file.txt/sub", 500, error_body("internal error"), {}},
        FolderCase{"the_root", "", 400, error_body("cannot create the root folder"), {}},
        FolderCase{"the_root_written_as_a_slash", "/", 400, error_body("cannot create the root folder"), {}},
        FolderCase{"outside", "../new", 403, error_body("path escapes the shared folder"), {}},
        FolderCase{
            "through_a_link_out", "outside/new", 403, error_body("path escapes the shared folder"), {}},
        FolderCase{"at_a_dangling_link", "dangling", 403, error_body("path escapes the shared folder"), {}},
        FolderCase{
            "at_a_link_to_a_folder", "link-to-folder", 403, error_body("path escapes the shared folder"), {}},
        FolderCase{
            "below_a_dangling_link", "dangling/sub", 403, error_body("path escapes the shared folder"), {}},
        FolderCase{"below_a_link_inside",
                   "link-to-folder/sub",
                   201,
                   json_body({{"created", "/link-to-folder/sub"}}),
                   {"target/sub"}}),
    [](const auto& info) { return info.param.name; });

// A name longer than the disk holds is an invalid path, refused before
// anything changes: no folder above it is made, nothing is moved.
TEST(FileChanges, ANameTheDiskCannotHoldIsAnInvalidPathAndChangesNothing) {
  // Common Linux file systems hold at most 255 bytes in a name, so 300 is too long for them.
  const std::string too_long(300, 'n');
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    nlohmann::json body;
  };
  // The last two put the long name below folders that do not exist yet. Making folders one by one
  // until one fails would leave "new" behind, so the names have to be checked before the first is
  // made.
  const Case cases[] = {
      {"rename to it", "PATCH", kRename, {{"from", "a.txt"}, {"to", too_long}}},
      {"rename into a folder by it", "PATCH", kRename, {{"from", "a.txt"}, {"to", "dir/" + too_long}}},
      {"a new folder by it", "POST", kFolders, {{"path", too_long}}},
      {"a new folder below it", "POST", kFolders, {{"path", "new/" + too_long + "/sub"}}},
      {"a new folder of it below new ones", "POST", kFolders, {{"path", "new/sub/" + too_long}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each case, so that leftovers of one cannot be blamed on the next.
    TestHost host({.pairing_required = false});
    const Folder tree = host.files(kLocalShare);
    tree.write("a.txt", "from a");
    tree.folder("dir");
    const auto answer = host.json(c.method, c.target, json_body(c.body));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body("invalid path"));
    EXPECT_EQ(tree.read("a.txt"), "from a");
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(tree.path())) {
      names.push_back(fs::relative(entry.path(), tree.path()).string());
    }
    // The iterator gives no fixed order, so the names are sorted before the comparison. The full
    // list also catches entries that no one thought to look for.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir"}));
  }
}

// Under the window's narrowed mask a new folder, and each missing folder
// above it, is the owner's like any other they make: the mode their own
// mask gives.
TEST(FileChanges, NewFoldersTakeTheModeTheOwnersMaskGivesUnderANarrowedOne) {
  // The owner's own mask and the folder mode that must come of it.
  struct Case {
    mode_t starting;
    mode_t made;
  };
  // The mode is 0777 without the bits of the mask: 022 gives 0755, 027 gives 0750 and 002 gives
  // 0775. Three masks rule out a fixed mode.
  for (const Case& c : {Case{022, 0755}, Case{027, 0750}, Case{002, 0775}}) {
    // Printed in decimal, so a failure under 022 shows as 18.
    SCOPED_TRACE(c.starting);
    TestHost host({.pairing_required = false});
    const Folder tree = host.files(kLocalShare);
    {
      // Covers the request alone: the host and its folders are made before the mask changes.
      const test_support::NarrowedCreationMask mask(c.starting);
      // Trips is missing too, so the mode of a parent made on the way is tested along with that of
      // the last folder.
      const auto answer = host.json("POST", kFolders, json_body({{"path", "Trips/2026"}}));
      ASSERT_EQ(answer.status, 201) << answer.body;
    }
    EXPECT_EQ(test_support::mode_of(tree.path("Trips").c_str()), c.made);
    EXPECT_EQ(test_support::mode_of(tree.path("Trips/2026").c_str()), c.made);
  }
}

TEST(FileChanges, RenameAndNewFolderNeedAWritableShare) {
  TestHost host;
  host.files(kRemoteShare).write("song.txt", "la");
  // A valid token for this share, so the refusals below come from the share being read-only and
  // not from the gate.
  const auto token = bearer(host.pair(kRemoteShare, "Phone"));
  const auto rename = host.json("PATCH", share_path(kRemoteShare, "/files/rename"),
                                R"({"from":"song.txt","to":"tune.txt"})", token);
  EXPECT_EQ(rename.status, 403);
  EXPECT_EQ(rename.body, error_body("permission denied for this operation"));
  const auto folder = host.json("POST", share_path(kRemoteShare, "/folders"), R"({"path":"new"})", token);
  EXPECT_EQ(folder.status, 403);
  EXPECT_EQ(folder.body, error_body("permission denied for this operation"));
  // A refusal must leave the disk as it was: the song keeps its name and no folder appears.
  EXPECT_TRUE(fs::exists(host.files(kRemoteShare).path("song.txt")));
  EXPECT_FALSE(fs::exists(host.files(kRemoteShare).path("new")));
  // A rename given as an array of the two paths reads like the object.
  const auto array =
      host.json("PATCH", kRename, R"(["a","b"])", bearer(host.pair(kLocalShare, "Tab")));
  // The array is read in order, "a" as from and "b" as to. There is no file "a", so 404 shows that
  // the body was understood; an unreadable one would give 422.
  EXPECT_EQ(array.status, 404);
  EXPECT_EQ(array.body, error_body("not found"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
