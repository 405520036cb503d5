/*
 * Drives the upload endpoint with hand-built multipart bodies and checks what it leaves behind:
 * the answer, the files in the share, the recorded activity and, in places, the log. Most tests
 * build a body, wrap it in a request with a token, send it through a test host and then list the
 * folder, where a forgotten temporary file would show up as an extra name. The rule that runs
 * through them is that parts are stored one by one, so a refusal or a broken body later on does
 * not undo the files already placed. A separate group works on the incoming file directly, because
 * it has to change the folder between the file's creation and its placing.
 */
#include "server/handlers/upload.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "server/handlers/api_error.hpp"
#include "server/handlers/handler_context.hpp"
#include "server/handlers/upload_file.hpp"
#include "server/http/multipart.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/narrowed_creation_mask.hpp"
#include "tests/support/sql_statements.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using test_support::error_body;
using test_support::share_path;
using test_support::bearer;
using test_support::kClientName;
using test_support::kReadOnlyShare;
using test_support::kWritableShare;
using test_support::names_in;
using test_support::read_file;
using test_support::TestHost;
using test_support::write_file;

// The value leaves out the two dashes that go before it in the body; its own leading dashes are
// part of the boundary.
constexpr std::string_view kBoundary = "----quillet-test-boundary";
const std::string kMultipartError(http::kMultipartErrorText);

// Without a filename the part is a plain form field, which the upload skips; an empty filename is
// still a file part, with a name that is refused.
struct Part {
  std::string field;
  std::optional<std::string> filename;
  std::string content;
};

// Joins the parts into a body with CRLF line ends. Names and contents go in unescaped, so a quote
// in a filename would break the header. The boundary can differ from the one the request's header
// announces, which is how a mismatch is tested.
std::string multipart_body(const std::vector<Part>& parts, std::string_view boundary = kBoundary) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(boundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.field + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  // The closing delimiter is two dashes, the boundary, two dashes and CRLF: the boundary's length
  // plus 6. The test that cuts it off again counts on exactly this form.
  body += "--" + std::string(boundary) + "--\r\n";
  return body;
}

// The query is appended as it is, so it needs its own "?" and percent-encoding. Without a token no
// authorization header is sent at all, which is not the same as sending an empty one.
http::Request upload_request(std::string_view share_id, std::string query, std::string body,
                             std::optional<std::string> token) {
  http::Headers headers = token ? bearer(*token) : http::Headers{};
  headers.add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
  return test_support::make_request("POST", share_path(share_id, "/files/upload") + query, std::move(headers),
                                     std::move(body));
}


// Names are listed in the order of the parts, not sorted, and the comparison is on the exact text
// of the JSON.
std::string uploaded_body(const std::vector<std::string>& names) {
  return nlohmann::json{{"uploaded", names}}.dump();
}

TEST(Upload, StoresEveryFilePartInOrderAndSkipsPlainFields) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  test_support::LogCapture log;
  // The first content holds a CRLF and two dashes, the start of a delimiter but not the boundary,
  // and must come through whole. The second holds a zero byte, so its length of 7 is given
  // explicitly; without it the string would end after two bytes.
  const auto answer =
      host.call(upload_request(kWritableShare, "",
                               multipart_body({{"files", "a.txt", "alpha\r\n--not a boundary\r\n"},
                                               {"note", std::nullopt, "just a field"},
                                               {"files", "b.jpg", std::string("\xff\xd8\0jpeg", 7)}}),
                               host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, uploaded_body({"a.txt", "b.jpg"}));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "a.txt"), "alpha\r\n--not a boundary\r\n");
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "b.jpg"), std::string("\xff\xd8\0jpeg", 7));
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), (std::vector<std::string>{"a.txt", "b.jpg"}));

  const auto events = host.activity("upload");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "a.txt");
  EXPECT_EQ(events[1].detail, "b.jpg");
  for (const auto& event : events) {
    EXPECT_EQ(event.device, kClientName);
    EXPECT_EQ(event.share, "Docs");  // recorded under the share's name
  }

  // The log is shared by all handlers under this target, so other messages are passed over. The
  // sizes count content bytes only: "alpha" and CRLF are 7, "--not a boundary" 16 and the last
  // CRLF 2, which gives 25.
  const auto logged = log.events(core::log::Level::Info, kHandlersLogTarget);
  std::vector<std::vector<std::string>> uploaded;
  for (const auto& event : logged) {
    if (event.message != "file uploaded") continue;
    uploaded.push_back({*event.field("file"), *event.field("bytes"), *event.field("share")});
  }
  EXPECT_EQ(uploaded, (std::vector<std::vector<std::string>>{{"a.txt", "25", std::string(kWritableShare)},
                                                             {"b.jpg", "7", std::string(kWritableShare)}}));
}

// The events of one upload are saved together once it ends, however it
// ends: one transaction for all its parts, not one per part.
TEST(Upload, SavesTheEventsOfAllItsPartsOnceWhenItEnds) {
  struct Case {
    std::string name;
    std::string tail;  // after the stored parts
    std::uint16_t status;
  };
  // Both tails follow the same twenty complete parts. The first closes the body; the second opens
  // one more part whose header line has no colon, so the request fails after everything before it
  // was stored.
  const std::vector<Case> cases{
      {"whole", "--" + std::string(kBoundary) + "--\r\n", 200},
      {"broken after the parts", "--" + std::string(kBoundary) + "\r\nnot a header\r\n\r\nx\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir store;
    test_support::SqlStatements statements;
    TestHost host({.shares = test_support::docs_and_sealed()});
    host.state().attach_store(store.path() / "quillet-state.db");
    // The store's (empty) clients replace the host's own.
    const std::string token = host.pair(kWritableShare, "Uploader");
    std::vector<Part> parts;
    for (int i = 0; i < 20; ++i) parts.push_back({"files", "part-" + std::to_string(i) + ".txt", "x"});
    std::string body = multipart_body(parts);
    // Takes off the 25 characters of the boundary and the 6 around them, 31 in all, so that the
    // body ends right after the last part's CRLF and either tail can follow.
    body.resize(body.size() - (std::string(kBoundary).size() + 6));  // the closing delimiter
    // Discards what attaching the store and pairing have run, so that the count below covers the
    // upload alone.
    statements.take();

    const auto answer = host.call(upload_request(kWritableShare, "", body + c.tail, token));
    EXPECT_EQ(answer.status, c.status);
    const auto run = statements.take();
    EXPECT_EQ(std::count(run.begin(), run.end(), "COMMIT"), 1);
    // Reads the database through a second store while the host is still alive, so the events must
    // have been committed by the time the answer came and not when the host shuts down.
    auto reopened = StateStore::open(store.path() / "quillet-state.db");
    ASSERT_TRUE(reopened);
    const auto stored = reopened->load();
    ASSERT_TRUE(stored);
    std::size_t uploads = 0;
    for (const auto& event : stored->events) uploads += event.kind == "upload" ? 1 : 0;
    EXPECT_EQ(uploads, parts.size());
  }
}

// The stored name is the expected last component, after both kinds of slash are taken as
// separators and invalid bytes are replaced.
struct UploadNameCase {
  std::string filename;
  std::optional<std::string> stored;  // nullopt: refused "invalid filename"
};

void PrintTo(const UploadNameCase& c, std::ostream* out) { *out << '"' << c.filename << '"'; }

class UploadNames : public ::testing::TestWithParam<UploadNameCase> {};

// A first part is always stored before the part under test is looked at.
TEST_P(UploadNames, StoresTheLastComponentInTheTargetFolder) {
  const UploadNameCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  fs::create_directory(host.files(kWritableShare).path() / "in");
  // The query decodes to "/in/": leading and trailing slashes are ignored and the folder is taken
  // from the share's root.
  const auto answer = host.call(
      upload_request(kWritableShare, "?path=%2Fin%2F",
                     multipart_body({{"f", "first.txt", "1"}, {"f", c.filename, "payload"}}), host.token(kWritableShare)));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "in" / "first.txt"), "1");
  if (c.stored) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, uploaded_body({"first.txt", *c.stored}));
    EXPECT_EQ(read_file(host.files(kWritableShare).path() / "in" / *c.stored), "payload");
    std::vector<std::string> expected{"first.txt", *c.stored};
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(host.files(kWritableShare).path() / "in"), expected);
  } else {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, error_body("invalid filename"));
    EXPECT_EQ(names_in(host.files(kWritableShare).path() / "in"), std::vector<std::string>{"first.txt"});
    // The one event belongs to the first part; the refused name is not recorded.
    EXPECT_EQ(host.activity("upload").size(), 1u);
  }
  // A name resolved against the share's root instead of the target folder would show up here.
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), std::vector<std::string>{"in"});
}

// Slashes and backslashes both separate, so "a\\b\\c.txt" stores "c.txt", and a trailing "/." is
// dropped, so "a/." stores "a". The lone byte E9 is not valid UTF-8 and becomes the three bytes EF
// BF BD of the replacement character. The limit is on the last component: 251 letters and ".txt"
// make 255 bytes and pass, while 256 after "dir/" are refused as an invalid name rather than
// failing on the disk.
INSTANTIATE_TEST_SUITE_P(Upload, UploadNames,
                         ::testing::Values(UploadNameCase{"dir/sub/x.txt", "x.txt"},
                                           UploadNameCase{"a\\b\\c.txt", "c.txt"},
                                           UploadNameCase{"C:\\Users\\me\\y.txt", "y.txt"}, UploadNameCase{"a/.", "a"},
                                           UploadNameCase{"../../escape.txt", "escape.txt"},
                                           UploadNameCase{"caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
                                           UploadNameCase{"..", std::nullopt}, UploadNameCase{".", std::nullopt},
                                           UploadNameCase{"", std::nullopt}, UploadNameCase{"/", std::nullopt},
                                           UploadNameCase{"C:", std::nullopt}, UploadNameCase{"x/..", std::nullopt},
                                           // The longest name the disk holds, and one past what it can.
                                           UploadNameCase{std::string(251, 'n') + ".txt", std::string(251, 'n') + ".txt"},
                                           UploadNameCase{std::string(300, 'n') + ".txt", std::nullopt},
                                           UploadNameCase{"dir/" + std::string(256, 'n'), std::nullopt}));

struct TargetCase {
  std::string name;
  std::string query;
  std::uint16_t status;
  std::string body;
  // Empty means that nothing may be stored; an upload to the share's root is written as "." to
  // tell the two apart.
  std::string stored_in;  // relative to the share, when stored
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class UploadTargets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(UploadTargets, ResolvesTheFolderOfTheQuery) {
  const TargetCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  fs::create_directories(host.files(kWritableShare).path() / "Photos" / "2024");
  // Gives the "a file" row a target that exists but is not a folder, which must answer 400 where a
  // missing one answers 404.
  write_file(host.files(kWritableShare).path() / "plain.txt", "not a folder");
  const auto answer = host.call(
      upload_request(kWritableShare, c.query, multipart_body({{"f", "new.png", "png"}}), host.token(kWritableShare)));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  if (!c.stored_in.empty()) {
    EXPECT_EQ(read_file(host.files(kWritableShare).path() / c.stored_in / "new.png"), "png");
  }
  EXPECT_EQ(host.activity("upload").size(), c.stored_in.empty() ? 0u : 1u);
  // Checked in every row, but it matters for "?path=..", where the folder above the share exists
  // and could take the file.
  EXPECT_FALSE(fs::exists(host.outside() / "new.png"));
}

// An absent, an empty and a "/" path all mean the root. Dot-dot is judged by where it ends:
// "Photos/2024/.." stays inside and stores in "Photos", while ".." alone leaves the share and gets
// 403.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadTargets,
    ::testing::Values(
        TargetCase{"absent", "", 200, R"({"uploaded":["new.png"]})", "."},
        TargetCase{"empty", "?path=", 200, R"({"uploaded":["new.png"]})", "."},
        TargetCase{"slash", "?path=%2F", 200, R"({"uploaded":["new.png"]})", "."},
        TargetCase{"nested with backslashes", "?path=%5CPhotos%5C2024%5C", 200, R"({"uploaded":["new.png"]})",
                   "Photos/2024"},
        TargetCase{"dot dot inside", "?path=Photos/2024/..", 200, R"({"uploaded":["new.png"]})", "Photos"},
        TargetCase{"a file", "?path=plain.txt", 400, R"({"error":"upload target is not a directory"})", ""},
        TargetCase{"missing", "?path=Nope", 404, R"({"error":"not found"})", ""},
        TargetCase{"leaves the share", "?path=..", 403, R"({"error":"path escapes the shared folder"})",
                   ""}));

TEST(Upload, ReplacesAnExistingFileAndKeepsItsPermissions) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  // The old content is the longer one, so writing over it in place without truncating would leave
  // its tail after "new".
  write_file(host.files(kWritableShare).path() / "notes.txt", "old content that is longer than the new one");
  // Set with chmod, which the process's mask does not touch. 0640 is also not what the common mask
  // 022 gives a new file, so a replacement created afresh would differ.
  ASSERT_EQ(::chmod((host.files(kWritableShare).path() / "notes.txt").c_str(), 0640), 0);
  const auto answer = host.call(
      upload_request(kWritableShare, "", multipart_body({{"f", "notes.txt", "new"}}), host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "notes.txt"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((host.files(kWritableShare).path() / "notes.txt").c_str(), &info), 0);
  // Drops the file type from the mode and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), std::vector<std::string>{"notes.txt"});
}

// Under the window's narrowed mask an upload is still the owner's file like
// any other: it takes the mode their own mask gives.
TEST(Upload, ANewFileTakesTheModeTheOwnersMaskGivesUnderANarrowedOne) {
  struct Case {
    mode_t starting;
    mode_t stored;
  };
  // The expected modes are 0666 without the bits of the starting mask: 022 leaves 0644, 027 leaves
  // 0640 and 002 leaves 0664. Three masks are tried so that a fixed mode could not pass.
  for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{002, 0664}}) {
    SCOPED_TRACE(c.starting);
    TestHost host({.shares = test_support::docs_and_sealed()});
    {
      // Lives only for the request, inside its own block, so the checks after it do not run under
      // the narrowed mask.
      const test_support::NarrowedCreationMask mask(c.starting);
      const auto answer = host.call(
          upload_request(kWritableShare, "", multipart_body({{"f", "new.png", "png"}}), host.token(kWritableShare)));
      ASSERT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_EQ(test_support::mode_of((host.files(kWritableShare).path() / "new.png").c_str()), c.stored);
  }
}

TEST(Upload, TheSameNameTwiceIsListedTwiceAndTheLastContentWins) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  // The second part has another field name and a folder in its filename, yet both come down to
  // "twice.txt". The second replaces the file that the first has just placed, which is allowed
  // because it was already there when the second part began.
  const auto answer = host.call(upload_request(
      kWritableShare, "", multipart_body({{"f", "twice.txt", "one"}, {"g", "sub/twice.txt", "two"}}),
      host.token(kWritableShare)));
  EXPECT_EQ(answer.body, uploaded_body({"twice.txt", "twice.txt"}));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "twice.txt"), "two");
  EXPECT_EQ(host.activity("upload").size(), 2u);
}

struct LinkCase {
  std::string name;
  std::string link_target;  // relative to the folder above the share, or absolute
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class UploadOntoLinks : public ::testing::TestWithParam<LinkCase> {};

// Whatever the link points to, the upload neither writes through it nor
// replaces it.
TEST_P(UploadOntoLinks, RefusesALinkStandingAtTheTargetName) {
  const LinkCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  write_file(host.files(kWritableShare).path() / "inside.txt", "inside");
  write_file(host.outside() / "outside.txt", "outside");
  // The link's text is stored as given and resolves from the folder the link stands in, so
  // "../outside.txt" is the file one level above the share and "inside.txt" its neighbour.
  fs::create_symlink(c.link_target, host.files(kWritableShare).path() / "clip.mp4");
  const auto answer = host.call(
      upload_request(kWritableShare, "", multipart_body({{"f", "ok.txt", "fine"}, {"f", "clip.mp4", "evil"}}),
                     host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, error_body("path escapes the shared folder"));
  EXPECT_TRUE(fs::is_symlink(host.files(kWritableShare).path() / "clip.mp4"));
  // The link must still have its old text; a link replaced by another link would pass the check
  // above.
  EXPECT_EQ(fs::read_symlink(host.files(kWritableShare).path() / "clip.mp4"), c.link_target);
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "inside.txt"), "inside");
  EXPECT_EQ(read_file(host.outside() / "outside.txt"), "outside");
  // Opening a dangling link for creation would make the file it points to, so its absence shows
  // that the link was not followed.
  EXPECT_FALSE(fs::exists(host.outside() / "missing.txt"));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "ok.txt"), "fine");  // stored before the refusal
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), (std::vector<std::string>{"clip.mp4", "inside.txt", "ok.txt"}));
}

// A link to a file inside the share is refused with the same "path escapes" answer: being a link
// is what counts, not where it leads.
INSTANTIATE_TEST_SUITE_P(Upload, UploadOntoLinks,
                         ::testing::Values(LinkCase{"dangling", "../missing.txt"},
                                           LinkCase{"to a file outside", "../outside.txt"},
                                           LinkCase{"to a file inside", "inside.txt"}));

// What the folder holds changes while a file arrives: the name is taken
// only when it still holds what it held at the start, and a file that
// fails to be placed leaves nothing behind.
class IncomingFileRaces : public ::testing::Test {
 protected:
  // The share is a folder of its own below the temporary one, which leaves room beside it for
  // files a link could point to. The descriptor is opened once and shared with the incoming files,
  // and a failed open stops the test before its body runs.
  void SetUp() override {
    folder_path_ = fs::canonical(temp_.path());
    fs::create_directory(folder_path_ / "share");
    folder_ = std::make_shared<const core::FileDescriptor>(
        ::open((folder_path_ / "share").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_->valid());
  }
  fs::path share() const { return folder_path_ / "share"; }

  test_support::TempDir temp_;
  fs::path folder_path_;
  std::shared_ptr<const core::FileDescriptor> folder_;
};

// The name is free when the file is created and holds a dangling link when it is placed. Placing
// must report an escape and leave the link alone.
TEST_F(IncomingFileRaces, ALinkPutAtTheNameMeanwhileIsNeitherFollowedNorReplaced) {
  {
    auto file = IncomingFile::create(folder_, "x.txt");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("bytes"));
    fs::create_symlink(folder_path_ / "elsewhere.txt", share() / "x.txt");
    const auto placed = file->place();
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().kind(), core::CoreError::Kind::PathEscape);
  }
  // Checked after the block has destroyed the incoming file, since its temporary file may stand in
  // the folder until then. The same holds for the other tests of this group.
  EXPECT_FALSE(fs::exists(folder_path_ / "elsewhere.txt"));
  EXPECT_EQ(names_in(share()), std::vector<std::string>{"x.txt"});
}

// Here the name was free at the start and an ordinary file took it, so placing fails with "file
// exists" and not with an escape.
TEST_F(IncomingFileRaces, AFileThatAppearedMeanwhileIsNotReplaced) {
  {
    auto file = IncomingFile::create(folder_, "new.txt");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("upload"));
    write_file(share() / "new.txt", "someone else's");
    const auto placed = file->place();
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(share() / "new.txt"), "someone else's");
  EXPECT_EQ(names_in(share()), std::vector<std::string>{"new.txt"});
}

// The name is taken both at the start and at the end, but by different files. A check for mere
// existence would let the upload replace "second"; the file has to be recognised as the one seen
// at creation.
TEST_F(IncomingFileRaces, AFileReplacedMeanwhileIsNotReplacedAgain) {
  write_file(share() / "doc.txt", "first");
  {
    auto file = IncomingFile::create(folder_, "doc.txt");
    ASSERT_TRUE(file.has_value());
    // Moved aside, not removed: a removed file's inode could be the new one's.
    fs::rename(share() / "doc.txt", share() / "old.txt");
    write_file(share() / "doc.txt", "second");
    ASSERT_TRUE(file->write("upload"));
    EXPECT_FALSE(file->place().has_value());
  }
  EXPECT_EQ(read_file(share() / "doc.txt"), "second");
  EXPECT_EQ(names_in(share()), (std::vector<std::string>{"doc.txt", "old.txt"}));
}

// A megabyte is written but never placed, as when a request breaks off. Destroying the object is
// all it takes to clear the folder.
TEST_F(IncomingFileRaces, AFileNeverPlacedLeavesNothing) {
  {
    auto file = IncomingFile::create(folder_, "gone.bin");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(std::string(1 << 20, 'g')));
  }
  EXPECT_TRUE(names_in(share()).empty());
}

// Two uploads of a new name at once: the first to finish takes it, the
// second is told so and leaves the first one's file as it is.
TEST(Upload, ANameTakenDuringTheUploadIsAConflict) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const fs::path root = host.files(kWritableShare).path();
  const auto folder =
      std::make_shared<const core::FileDescriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Both are created while the name is free, so neither sees the other at the start. The conflict
  // only arises when the second is placed.
  auto first = IncomingFile::create(folder, "same.txt");
  auto second = IncomingFile::create(folder, "same.txt");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("first") && second->write("second"));
  EXPECT_TRUE(first->place().has_value());
  EXPECT_FALSE(second->place().has_value());
  EXPECT_EQ(read_file(root / "same.txt"), "first");
}

// The second part names an existing folder, which a file cannot replace. This is not the client's
// mistake in the way a bad name is, so the answer is 500 with a neutral text and the cause goes to
// the error log. The part before it stays stored and recorded.
TEST(Upload, AWriteThatFailsIsAnInternalErrorAndLeavesNoTemporaryFile) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  fs::create_directory(host.files(kWritableShare).path() / "taken");
  // Makes the folder non-empty, so that replacing it would lose something the test can see.
  write_file(host.files(kWritableShare).path() / "taken" / "kept.txt", "kept");
  test_support::LogCapture log;
  const auto answer = host.call(upload_request(
      kWritableShare, "", multipart_body({{"f", "a.txt", "a"}, {"f", "taken", "b"}}), host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, error_body("internal error"));
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), (std::vector<std::string>{"a.txt", "taken"}));
  EXPECT_EQ(names_in(host.files(kWritableShare).path() / "taken"), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(log.events(core::log::Level::Error, kErrorLogTarget).size(), 1u);
  EXPECT_EQ(host.activity("upload").size(), 1u);
}

// The answer's type is compared too, because a bad boundary is answered in plain text and a body
// that fails to parse in JSON.
struct RefusalCase {
  std::string name;
  std::optional<std::string> content_type;
  std::string body;
  std::uint16_t status;
  std::string answer;
  std::string answer_type;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class UploadRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UploadRefusals, AnswersAndStoresNothing) {
  const RefusalCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  http::Headers headers = bearer(host.token(kWritableShare));
  // Sent only when the row has one, so that a missing header is tested as well as a wrong one.
  if (c.content_type) headers.add("content-type", *c.content_type);
  const auto answer = host.call("POST", share_path(kWritableShare, "/files/upload"), headers, c.body);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.answer);
  // The lookup gives a pointer that is null when the header is absent; that case is compared as an
  // empty string.
  const std::string* type = answer.headers.find("content-type");
  EXPECT_EQ(type ? *type : "", c.answer_type);
  EXPECT_TRUE(names_in(host.files(kWritableShare).path()).empty());
  EXPECT_TRUE(host.activity("upload").empty());
}

const std::string kFormData = "multipart/form-data; boundary=" + std::string(kBoundary);
const std::string kPlainText = "text/plain; charset=utf-8";
const std::string kInvalidBoundary(http::kInvalidBoundaryText);

// The first four rows fail on the content type alone, before the body matters. For the rest the
// prefix tells where parsing stopped: "malformed upload" while looking for the next part, "upload
// read error" inside a file's content. A body that parses but holds no file part is refused as
// well, whether it has plain fields or nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadRefusals,
    ::testing::Values(
        RefusalCase{"no content type", std::nullopt, multipart_body({{"f", "a.txt", "a"}}), 400,
                    kInvalidBoundary, kPlainText},
        RefusalCase{"not multipart", "application/json", "{}", 400, kInvalidBoundary, kPlainText},
        RefusalCase{"no boundary", "multipart/form-data", multipart_body({{"f", "a.txt", "a"}}), 400,
                    kInvalidBoundary, kPlainText},
        RefusalCase{"empty boundary", "multipart/form-data; boundary=\"\"",
                    multipart_body({{"f", "a.txt", "a"}}), 400, kInvalidBoundary, kPlainText},
        RefusalCase{"another boundary in the body", kFormData, multipart_body({{"f", "a.txt", "a"}}, "other"),
                    400, error_body("malformed upload: " + kMultipartError), "application/json"},
        RefusalCase{"no closing delimiter", kFormData,
                    "--" + std::string(kBoundary) +
                        "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nno end",
                    400, error_body("upload read error: " + kMultipartError), "application/json"},
        RefusalCase{"broken part header", kFormData,
                    "--" + std::string(kBoundary) + "\r\nnot a header\r\n\r\nx\r\n--" +
                        std::string(kBoundary) + "--\r\n",
                    400, error_body("malformed upload: " + kMultipartError), "application/json"},
        RefusalCase{"only plain fields", kFormData,
                    multipart_body({{"a", std::nullopt, "1"}, {"b", std::nullopt, "2"}}), 400,
                    error_body("no files in upload"), "application/json"},
        RefusalCase{"empty multipart", kFormData, "--" + std::string(kBoundary) + "--\r\n", 400,
                    error_body("no files in upload"), "application/json"}));

// An upload has no size cap any more (the 2 MiB one is gone); what is left
// of this case is a body the transport could not read to its end, here cut
// after 64 KiB: the files completed before the cut stay, and nothing of
// the one it cut short.
constexpr std::size_t kCutAt = 64 * 1024;

// The parameter chooses where the cut falls: inside the second part's headers when true, inside
// its content when false.
class UploadCutShort : public ::testing::TestWithParam<bool> {};

TEST_P(UploadCutShort, KeepsTheFilesBeforeTheCutAndNoTemporaryFile) {
  const bool cut_in_headers = GetParam();
  const std::string big(kCutAt, 'z');
  std::string first = "small";
  // Has the same layout as the real body but an empty first content, so an offset found in it only
  // has to be moved by the length of that content.
  const std::string probe = multipart_body({{"f", "first.txt", ""}, {"second", "big.bin", big}});
  if (cut_in_headers) {
    // Land the cut inside the second part's Content-Disposition line.
    const std::size_t header_at = probe.find("name=\"second\"");
    // Pads the first file so that the header text starts 3 bytes before the cut and only "nam" of
    // it is left. With this boundary the text is found at 198, so the padding is 65536 - 198 - 3 =
    // 65335 bytes.
    first.assign(kCutAt - header_at - 3, 'a');
  }
  std::string body = multipart_body({{"f", "first.txt", first}, {"second", "big.bin", big}});
  ASSERT_GT(body.size(), kCutAt);
  // In the other case the second content alone is as long as the limit, so with the headers before
  // it the cut is bound to fall inside that content.
  body.resize(kCutAt);

  TestHost host({.shares = test_support::docs_and_sealed()});
  http::Request request = upload_request(kWritableShare, "", std::move(body), host.token(kWritableShare));
  // Marks the body as broken off by the transport. The expected answer carries the parser's own
  // text and not this error's.
  request.body_state = http::BodyState::ReadError;
  request.body_error = "connection reset";
  const auto answer = host.call(std::move(request));
  EXPECT_EQ(answer.status, 400);
  const std::string prefix = cut_in_headers ? "malformed upload: " : "upload read error: ";
  EXPECT_EQ(answer.body, error_body(prefix + kMultipartError));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "first.txt"), first);
  EXPECT_EQ(names_in(host.files(kWritableShare).path()), std::vector<std::string>{"first.txt"});
  ASSERT_EQ(host.activity("upload").size(), 1u);
  EXPECT_EQ(host.activity("upload")[0].detail, "first.txt");
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadCutShort, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("CutInPartHeaders") : std::string("CutInPartContent");
});

// The body is complete down to its closing delimiter, but the transport reports a read error. The
// upload must answer 400 all the same, and the file that arrived whole stays.
TEST(Upload, ABodyThatBrokeOffIsNotReadAsComplete) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  http::Request request =
      upload_request(kWritableShare, "", multipart_body({{"f", "whole.txt", "whole"}}), host.token(kWritableShare));
  request.body_state = http::BodyState::ReadError;
  request.body_error = "connection reset";
  const auto answer = host.call(std::move(request));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, error_body("malformed upload: " + kMultipartError));
  EXPECT_EQ(read_file(host.files(kWritableShare).path() / "whole.txt"), "whole");
}

// The device is the name under which the upload is recorded: the client's own when its token is
// known, and a general one otherwise.
struct UploadGateCase {
  std::string name;
  bool pairing_required;
  std::string share;
  std::optional<std::string> token;  // "docs" or "sealed" for the host's tokens
  std::uint16_t status;
  std::string body;
  std::string device;  // of the recorded event when stored
};

void PrintTo(const UploadGateCase& c, std::ostream* out) { *out << c.name; }

class UploadGate : public ::testing::TestWithParam<UploadGateCase> {};

TEST_P(UploadGate, ChecksTheShareForWriting) {
  const UploadGateCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed(), .pairing_required = c.pairing_required});
  // The host makes its tokens at run time, so the rows use the words "docs" and "sealed" in their
  // place. Any other text, such as "f00", is sent as it stands, and no token stays no token.
  std::optional<std::string> token = c.token;
  if (token == "docs") token = host.token(kWritableShare);
  if (token == "sealed") token = host.token(kReadOnlyShare);
  const auto answer = host.call(upload_request(c.share, "", multipart_body({{"f", "a.txt", "a"}}), token));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  // Must hold in every row, as none of them may write to the read-only share.
  EXPECT_TRUE(names_in(host.files(kReadOnlyShare).path()).empty());
  if (c.status == 200) {
    ASSERT_EQ(host.activity("upload").size(), 1u);
    EXPECT_EQ(host.activity("upload")[0].device, c.device);
  } else {
    EXPECT_TRUE(names_in(host.files(kWritableShare).path()).empty());
    EXPECT_TRUE(host.activity("upload").empty());
  }
}

// The read-only row uses that share's own token, so it gets past the pairing check and fails on
// the mode. With pairing off a token is not required, but a known one still names the device in
// the event; an unknown one is ignored rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Upload, UploadGate,
    ::testing::Values(UploadGateCase{"paired client", true, std::string(kWritableShare), "docs", 200,
                               uploaded_body({"a.txt"}), std::string(kClientName)},
                      UploadGateCase{"no token", true, std::string(kWritableShare), std::nullopt, 401,
                               error_body("missing bearer token"), ""},
                      UploadGateCase{"token of another share", true, std::string(kWritableShare), "sealed", 401,
                               error_body("not paired with this share"), ""},
                      UploadGateCase{"read-only share", true, std::string(kReadOnlyShare), "sealed", 403,
                               error_body("permission denied for this operation"), ""},
                      UploadGateCase{"unknown share", true, "55555555-5555-4555-8555-555555555555", "docs", 404,
                               error_body("share not found"), ""},
                      UploadGateCase{"no token needed", false, std::string(kWritableShare), std::nullopt, 200,
                               uploaded_body({"a.txt"}), "A device"},
                      UploadGateCase{"unknown token, none needed", false, std::string(kWritableShare), "f00", 200,
                               uploaded_body({"a.txt"}), "A device"},
                      UploadGateCase{"known token, none needed", false, std::string(kWritableShare), "docs", 200,
                               uploaded_body({"a.txt"}), std::string(kClientName)}));

// The token is valid and would pass in the authorization header; in the query it counts as absent.
TEST(Upload, TheTokenIsNotTakenFromTheQuery) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const auto answer = host.call(upload_request(kWritableShare, "?token=" + host.token(kWritableShare),
                                               multipart_body({{"f", "a.txt", "a"}}), std::nullopt));
  EXPECT_EQ(answer.status, 401);
}

// The request gives "path" twice and has no content type either, so two checks could refuse it.
// The query's message shows which one came first.
TEST(Upload, AQueryThatCannotBeReadIsRefusedBeforeTheContentType) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const auto answer =
      host.call("POST", share_path(kWritableShare, "/files/upload?path=a&path=b"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
