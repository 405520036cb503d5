/*
 * Checks how a share's files are listed and downloaded over HTTP, and the text helpers that shape
 * paths and file names for those answers. The route tests build a TestHost, lay out real files in
 * a share's folder, send requests through its router and compare status, headers and body. Tests
 * of downloads also read the host's activity events, and some the captured log, since a download
 * that goes through leaves a trace in both and a refusal in neither. Files, links and pairings
 * must exist before the call that depends on them. Tables of cases drive the variants, either in a
 * loop or as parameterised tests.
 */
#include "server/handlers/files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"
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

// One row of a text-in, text-out table. The loops print the input on a mismatch, so a row needs no
// name of its own.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(FilesText, DisplayPath) {
  // Backslashes turn into slashes, slashes at both ends go, and one leading slash is put on.
  // Nothing inside is collapsed or resolved: x\/y becomes /x//y and a/./b keeps its dot. Input
  // made only of separators ends as the root, "/".
  const std::vector<TextCase> cases{{"", "/"},
                                    {"/", "/"},
                                    {"\\", "/"},
                                    {"//\\/", "/"},
                                    {"\\Music\\Live\\", "/Music/Live"},
                                    {"a/./b", "/a/./b"},
                                    {"a//b/", "/a//b"},
                                    {"Photos\\Old\\a.jpg", "/Photos/Old/a.jpg"},
                                    {"x\\/y", "/x//y"}};
  for (const auto& c : cases) EXPECT_EQ(display_path(c.input), c.expected) << c.input;
}

TEST(FilesText, LastComponentOfADisplayPath) {
  // A trailing dot is skipped, so /a/. gives a. A path that ends in .. has no name to offer and
  // comes back whole, as does the root.
  const std::vector<TextCase> cases{
      {"/Photos/Old/a.jpg", "a.jpg"}, {"/Photos", "Photos"}, {"/", "/"}, {"/a/.", "a"}, {"/a//b", "b"},
      {"/a/b/..", "/a/b/.."},         {"/..", "/.."}};
  for (const auto& c : cases) EXPECT_EQ(display_last_component(c.input), c.expected) << c.input;
}

TEST(FilesText, HeaderFilenameLosesQuotesAndControlCharacters) {
  // Unwanted characters are removed, not replaced: a, quote, b, CR, LF, c.txt becomes abc.txt.
  // Spaces, single quotes and UTF-8 bytes stay. The NUL row passes its length of 9, because a
  // plain literal would end at the NUL. The last row is split into two literals because the d and
  // e of "de" are hex digits and would be read as part of the \xB6 escape.
  const std::vector<TextCase> cases{{"plain.txt", "plain.txt"},
                                    {"a\"b\r\nc.txt", "abc.txt"},
                                    {"tab\there", "tabhere"},
                                    {std::string("nul\0bell\a", 9), "nulbell"},
                                    {"del\x7f.txt", "del.txt"},
                                    {"\xC3\xBCnic\xC3\xB6"
                                     "de 'quoted'",
                                     "\xC3\xBCnic\xC3\xB6"
                                     "de 'quoted'"}};
  for (const auto& c : cases) EXPECT_EQ(clean_header_filename(c.input), c.expected) << c.input;
}

TEST(FilesText, DownloadNameIsTheLastComponent) {
  EXPECT_EQ(download_name("/srv/share/a/report.pdf"), "report.pdf");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, the three bytes EF BF BD, so the name
  // stays valid text.
  EXPECT_EQ(download_name("/srv/share/bad\xFFname"), "bad\xEF\xBF\xBDname");
  // The root has no last component, so a fixed name stands in for it.
  EXPECT_EQ(download_name("/"), "download");
}

// Seconds since the epoch, in UTC.
constexpr std::time_t k20240305T070809 = 1709622489;

// The "download" events of the log, oldest first (pairings record events too).
std::vector<ActivityEvent> downloads(const TestHost& host) {
  std::vector<ActivityEvent> found;
  for (auto& event : host.activity()) {
    if (event.kind == "download") found.push_back(std::move(event));
  }
  return found;
}

TEST(ListFiles, FoldersFirstThenByLowerCaseNameWithTimesAndSizes) {
  TestHost host({.pairing_required = false});
  const Folder tree = host.files(kLocalShare);
  tree.folder("b");
  tree.folder("a2");
  tree.write("A.txt", "hello");
  tree.write("Zed.txt");
  tree.write("\xC3\xA4.txt", "123");
  tree.link("b", "link-to-b");
  // Fixed times for the entries let the whole body be compared as one string.
  for (const char* name : {"b", "a2", "Zed.txt", "\xC3\xA4.txt", "link-to-b"})
    set_mtime(tree.path(name), 1735787045);
  // The quarter second shows how fractions are written: 250,000,000 ns becomes .25 without
  // trailing zeros, while the whole-second times of the other entries have no fraction at all.
  set_mtime(tree.path("A.txt"), k20240305T070809, 250'000'000);

  const auto answer = host.call("GET", path_target(kLocalShare, "/files", ""));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(*answer.headers.find("content-type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"items":[)"
            R"({"modifiedAt":"2025-01-02T03:04:05Z","name":"a2","size":0,"type":"folder"},)"
            R"({"modifiedAt":"2025-01-02T03:04:05Z","name":"b","size":0,"type":"folder"},)"
            R"({"modifiedAt":"2024-03-05T07:08:09.25Z","name":"A.txt","size":5,"type":"file"},)"
            R"({"modifiedAt":"2025-01-02T03:04:05Z","name":"link-to-b","size":1,"type":"file"},)"
            R"({"modifiedAt":"2025-01-02T03:04:05Z","name":"Zed.txt","size":0,"type":"file"},)"
            R"({"modifiedAt":"2025-01-02T03:04:05Z","name":"ä.txt","size":3,"type":"file"}],"path":"/"})");
  // Listing writes no log event and records nothing.
  EXPECT_TRUE(host.activity().empty());
}

// Names that the JSON text must escape, in a folder whose name needs
// escaping too: the answer is byte for byte what the JSON writer makes of the same
// value, and reads back as the names on disk.
TEST(ListFiles, EscapesNamesAsTheJsonWriterDoes) {
  TestHost host({.pairing_required = false});
  const Folder tree = host.files(kLocalShare);
  const std::vector<std::string> names{"quote\"name",      "back\\slash", "tab\tand\nnew line",
                                       "ctl\x01\x1f\x7f",  "slash-free/", "smile \xF0\x9F\x98\x80",
                                       "\xC3\xA9t\xC3\xA9"};
  const fs::path odd = tree.folder("odd \"q\"\t");
  // A set, because this test is about spelling; the order of entries is checked by the test above.
  std::set<std::string> expected;
  for (std::string name : names) {
    // A file name cannot hold a slash, so this entry is created, and expected, without its last
    // character.
    if (name.back() == '/') name.pop_back();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // listing is requested.
    std::ofstream(odd / name) << "x";
    expected.insert(name);
  }
  const auto answer = host.call("GET", path_target(kLocalShare, "/files", "odd \"q\"\t"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = nlohmann::json::parse(answer.body);
  // Writing the parsed value again yields the same bytes only if the answer has the writer's key
  // order, spacing and choice of escapes. Parsing alone would accept other spellings of the same
  // names.
  EXPECT_EQ(answer.body, body.dump());
  std::set<std::string> listed;
  for (const auto& item : body["items"]) listed.insert(item["name"].get<std::string>());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(body["path"], "/odd \"q\"\t");
}

struct ListCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::optional<std::string> path;  // nullopt: no query at all
  std::uint16_t status;
  std::string expected;  // the "path" of the answer, or the error text
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

// Carries only the parameter type; the host is made in the test body, so each case starts from
// fresh folders.
class ListPaths : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListPaths, AnswerWithTheDisplayPathOrARefusal) {
  const ListCase& c = GetParam();
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("Music/Live/one.mp3", "x");
  host.files(kLocalShare).write("a/b/two.txt", "y");
  host.files(kLocalShare).write("file.txt", "z");
  // Points at the other share's folder, which exists, so a 403 for it comes from the check on
  // leaving the share and not from a dangling link.
  host.files(kLocalShare).link(host.files(kRemoteShare).path(), "outside");
  // A request without a query and one with an empty path are different targets; both must list the
  // root.
  const std::string target =
      c.path ? path_target(kLocalShare, "/files", *c.path) : share_path(kLocalShare, "/files");
  const auto answer = host.call("GET", target);
  ASSERT_EQ(answer.status, c.status) << answer.body;
  const auto body = nlohmann::json::parse(answer.body);
  if (c.status == 200) {
    EXPECT_EQ(body["path"], c.expected);
  } else {
    // The whole object is compared, so a refusal may carry nothing besides the error text.
    EXPECT_EQ(body, nlohmann::json({{"error", c.expected}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ListFiles, ListPaths,
    ::testing::Values(ListCase{"no_query", std::nullopt, 200, "/"}, ListCase{"empty", "", 200, "/"},
                      ListCase{"slash", "/", 200, "/"}, ListCase{"backslash", "\\", 200, "/"},
                      ListCase{"backslashes_all_round", "\\Music\\Live\\", 200, "/Music/Live"},
                      ListCase{"dot_stays", "a/./b", 200, "/a/./b"},
                      ListCase{"a_file", "file.txt", 400, "path is not a directory"},
                      ListCase{"missing", "nothing/here", 404, "not found"},
                      ListCase{"dot_dot_out", "../x", 403, "path escapes the shared folder"},
                      ListCase{"link_out", "outside", 403, "path escapes the shared folder"}),
    [](const auto& info) { return info.param.name; });

// The gate runs before anything touches the file system; a read-only share
// lists and downloads, through the tunnel as well when it is remote.
TEST(FileRoutes, PassTheShareGateAsAReadOnly) {
  // Pairing stays required here, unlike in the tests that switch it off, so each row depends on
  // its token.
  TestHost host;
  host.files(kRemoteShare).write("song.txt", "la la");
  // A token is good for the share it was paired with: the rows below use each on its own share,
  // and the Movies token on the Music share to get a 401.
  const std::string music_token = host.pair(kRemoteShare, "Phone");
  const std::string movies_token = host.pair(kLocalShare, "Tablet");
  struct Case {
    std::string name;
    std::string target;
    http::Headers headers;
    Exposure exposure;
    std::uint16_t status;
    std::string body;  // checked when not empty
  };
  // The unknown share answers 404 even with a token that is valid elsewhere. A local share asked
  // for through the tunnel gives that same answer although its own token is sent, so the two cases
  // look alike from outside. The last row repeats the path parameter, which is refused with 400
  // and not settled by picking one of the values.
  const std::vector<Case> cases{
      {"list_without_token",
       share_path(kRemoteShare, "/files"),
       {},
       Exposure::Lan,
       401,
       R"({"error":"missing bearer token"})"},
      {"list_with_other_share_token", share_path(kRemoteShare, "/files"), bearer(movies_token),
       Exposure::Lan, 401, R"({"error":"not paired with this share"})"},
      {"list_unknown_share", share_path("nope", "/files"), bearer(music_token), Exposure::Lan,
       404, R"({"error":"share not found"})"},
      {"list_local_through_tunnel", share_path(kLocalShare, "/files"), bearer(movies_token),
       Exposure::Tunnel, 404, R"({"error":"share not found"})"},
      {"download_local_through_tunnel", path_target(kLocalShare, "/files/download", "x"),
       bearer(movies_token), Exposure::Tunnel, 404, R"({"error":"share not found"})"},
      {"list_read_only_through_tunnel", share_path(kRemoteShare, "/files"), bearer(music_token),
       Exposure::Tunnel, 200, ""},
      {"download_read_only_through_tunnel", path_target(kRemoteShare, "/files/download", "song.txt"),
       bearer(music_token), Exposure::Tunnel, 200, "la la"},
      {"download_path_unreadable_query", share_path(kRemoteShare, "/files/download?path=a&path=b"),
       bearer(music_token), Exposure::Lan, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = host.call("GET", c.target, c.headers, "", c.exposure);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // Only the one download that passed counts.
  ASSERT_EQ(downloads(host).size(), 1u);
  // The name given when music_token was paired.
  EXPECT_EQ(downloads(host)[0].device, "Phone");
}

struct DownloadCase {
  std::string name;
  std::string file;
  std::size_t size;
  std::string content_type;
};

// Keeps the printed parameter down to the case name, as for ListCase.
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class Downloads : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(Downloads, StreamTheBytesAsAnAttachmentAfterRecordingTheEvent) {
  const DownloadCase& c = GetParam();
  TestHost host({.pairing_required = false});
  // Set up before the request so that the entry it writes is captured.
  test_support::LogCapture log;
  const std::string content = patterned(c.size);
  host.files(kLocalShare).write("sub/" + c.file, content);

  // Asked for with backslashes, while the file was written under sub/ with a slash; both must lead
  // to the same file.
  const auto answer = host.call("GET", path_target(kLocalShare, "/files/download", "\\sub\\" + c.file));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.streamed);
  EXPECT_TRUE(answer.stream_error.empty()) << answer.stream_error;
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to a megabyte of
  // content.
  EXPECT_TRUE(answer.body == content) << answer.body.size() << " bytes";
  EXPECT_EQ(*answer.headers.find("content-type"), c.content_type);
  EXPECT_EQ(*answer.headers.find("content-disposition"), "attachment; filename=\"" + c.file + "\"");
  // The response names no length, whatever the size of the file, the empty one included.
  EXPECT_FALSE(answer.headers.contains("content-length"));

  // No pairing happened, so the full list must hold this one event and needs no filtering.
  const auto events = host.activity();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "download");
  // The request carries no token, so there is no client to name.
  EXPECT_EQ(events[0].device, "A device");
  EXPECT_EQ(events[0].share, "Movies");
  // Only the last component is recorded, without the sub folder.
  EXPECT_EQ(events[0].detail, c.file);
  const auto logged = log.events(core::log::Level::Info, "quillet_server::handlers");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "file downloaded");
  EXPECT_EQ(*logged[0].field("file"), c.file);
  // The log entry identifies the share by id, while the event above carries its display name.
  EXPECT_EQ(*logged[0].field("share"), kLocalShare);
}

// The sizes cover nothing at all, 3 * 4096 + 5 = 12,293 bytes, which is no multiple of 4096, and 1
// << 20 = 1,048,576 bytes. A missing extension and an unknown one both fall back to
// application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    FileRoutes, Downloads,
    ::testing::Values(DownloadCase{"empty_file", "empty.txt", 0, "text/plain"},
                      DownloadCase{"pieces_and_a_tail", "clip.mp4", 3 * 4096 + 5, "video/mp4"},
                      DownloadCase{"a_megabyte", "data.bin", 1 << 20, "application/octet-stream"},
                      DownloadCase{"no_extension", "README", 10, "application/octet-stream"},
                      DownloadCase{"unknown_extension", "x.qqqzz", 10, "application/octet-stream"}),
    [](const auto& info) { return info.param.name; });

TEST(FileRoutes, DownloadRefusalsRecordNothing) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("folder/inside.txt", "x");
  host.files(kLocalShare).link(host.files(kRemoteShare).path(), "outside");
  // A named pipe is refused before anything opens it: an open would wait
  // for a writer.
  ASSERT_EQ(::mkfifo((host.files(kLocalShare).path() / "pipe").c_str(), 0600), 0);
  // Leaving the path out means the root, so it is refused as a folder is. The test puts no x
  // behind the link, yet outside/x gets 403 and not 404: leaving the share is noticed before the
  // missing file is.
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> cases{
      {path_target(kLocalShare, "/files/download", "folder"), 400, "path is not a file"},
      {path_target(kLocalShare, "/files/download", "/"), 400, "path is not a file"},
      {share_path(kLocalShare, "/files/download"), 400, "path is not a file"},
      {path_target(kLocalShare, "/files/download", "pipe"), 400, "path is not a file"},
      {path_target(kLocalShare, "/files/download", "no/such.txt"), 404, "not found"},
      {path_target(kLocalShare, "/files/download", "outside/x"), 403, "path escapes the shared folder"}};
  for (const auto& [target, status, message] : cases) {
    SCOPED_TRACE(target);
    const auto answer = host.call("GET", target);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, nlohmann::json({{"error", message}}).dump());
  }
  // Nothing was paired either, so the list must be entirely empty.
  EXPECT_TRUE(host.activity().empty());
}

// Without a free descriptor the open fails: 404, and the download does not count.
TEST(FileRoutes, AFileThatCannotBeOpenedIsNotFoundAndNotRecorded) {
#ifdef QUILLET_SANITIZED
  // The sanitizers check memory through pipes of their own; without free
  // descriptors they report faults that are not there.
  GTEST_SKIP() << "needs a process that can run out of file descriptors";
#endif
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("there.txt", "x");
  // Everything the request needs besides the file is made before the limit.
  ASSERT_EQ(host.call("GET", path_target(kLocalShare, "/files/download", "there.txt")).status, 200);
  // Starts after the first download, whose own entry would otherwise break the check for an empty
  // log at the end.
  test_support::LogCapture log;
  boost::asio::io_context io;
  // Only queues the request: the handler does not run until io.run(), which leaves room to lower
  // the limit in between.
  auto done = boost::asio::co_spawn(io,
                                    host.router().handle(test_support::make_request(
                                        "GET", path_target(kLocalShare, "/files/download", "there.txt"))),
                                    boost::asio::use_future);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number, and the limit is one above the highest number
  // allowed. With 0 to 6 open it returns 7, and a limit of 7 then leaves no number for a new file
  // while those already open keep working.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  io.run();
  // Restored before the results are looked at, so that later checks and tests can open files
  // again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // Ready at once, since io.run() returned after the request finished; get() rethrows an exception
  // the handler let out.
  http::Response response = done.get();
  EXPECT_EQ(response.status, 404);
  // The refusal is a plain string body, not a stream that fails later. The check also guards
  // std::get below, which throws on another alternative.
  ASSERT_TRUE(std::holds_alternative<std::string>(response.body));
  EXPECT_EQ(std::get<std::string>(response.body), R"({"error":"not found"})");
  EXPECT_EQ(host.activity().size(), 1u);  // the first download only
  EXPECT_TRUE(log.events(core::log::Level::Info, "quillet_server::handlers").empty());
}

TEST(FileRoutes, HeadRecordsTheDownloadAndSendsNoBody) {
  TestHost host;
  host.files(kLocalShare).write("movie.mp4", patterned(10'000));
  const std::string token = host.pair(kLocalShare, "Living room TV");
  const auto answer =
      host.call("HEAD", path_target(kLocalShare, "/files/download", "movie.mp4"), bearer(token));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(*answer.headers.find("content-disposition"), "attachment; filename=\"movie.mp4\"");
  // Pairing has added an event of its own, so the download is picked out by kind.
  const auto events = downloads(host);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].device, "Living room TV");
  EXPECT_EQ(events[0].detail, "movie.mp4");
}

// The device is the token's client even when the host asks for no token;
// a token that names no client is "A device".
TEST(FileRoutes, TheDeviceIsTheClientOfTheTokenWhateverTheGateDid) {
  TestHost host({.pairing_required = false});
  host.files(kLocalShare).write("a.txt", "x");
  const std::string token = host.pair(kLocalShare, "Pixel");
  host.call("GET", path_target(kLocalShare, "/files/download", "a.txt"), bearer(token));
  // With pairing not required, an unknown token does not stop the request; it only leaves the
  // device unnamed.
  host.call("GET", path_target(kLocalShare, "/files/download", "a.txt"), bearer("made-up"));
  const auto events = downloads(host);
  ASSERT_EQ(events.size(), 2u);
  // Events come oldest first, so they match the order of the two calls.
  EXPECT_EQ(events[0].device, "Pixel");
  EXPECT_EQ(events[1].device, "A device");
}

TEST(FileRoutes, TheDispositionDropsWhatAHeaderCannotCarryWhileTheEventKeepsIt) {
  TestHost host({.pairing_required = false});
  test_support::LogCapture log;
  // The quotes would end the quoted filename early and the CR LF would start a new header line.
  // With those and the tab dropped, the rest stays on one line as say hiX-Injected: 1.txt.
  const std::string name = "say \"hi\"\r\nX-Injected: 1\t.txt";
  host.files(kLocalShare).write(name, "hi");
  const auto answer = host.call("GET", path_target(kLocalShare, "/files/download", name));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(*answer.headers.find("content-disposition"), "attachment; filename=\"say hiX-Injected: 1.txt\"");
  EXPECT_EQ(answer.body, "hi");
  ASSERT_EQ(host.activity().size(), 1u);
  // Events and log entries are not header text, so they keep the name exactly as it is on disk.
  EXPECT_EQ(host.activity()[0].detail, name);
  const auto logged = log.events(core::log::Level::Info, "quillet_server::handlers");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("file"), name);
}

// The listing and the delete share one path; "allow" names them in order.
TEST(FileRoutes, TheFilesPathAllowsGetHeadAndDelete) {
  TestHost host({.pairing_required = false});
  // PUT has no handler on this path, which makes the router answer with the methods that do.
  const auto answer = host.call("PUT", share_path(kLocalShare, "/files"));
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(*answer.headers.find("allow"), "GET,HEAD,DELETE");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
