/*
 * Checks the media listing and the media streaming routes against real files on disk. The
 * ScanMedia tests call scan_media directly on a temporary tree and compare the paths, names,
 * kinds, sizes and times it gives. The other tests start a TestHost, put files into the folder of
 * one of its shares and send requests with a token for that share. Whole answers come from
 * host.call, while pull_pieces runs the router itself, so that a test can look at a body piece by
 * piece and change the file between two pieces. The larger sets of inputs are tables, and each row
 * gets a host of its own.
 */
#include "server/handlers/media.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/handlers/file_stream.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using test_support::error_body;
using test_support::share_path;
using test_support::bearer;
using test_support::kReadOnlyShare;
using test_support::kWritableShare;
using test_support::TestHost;
using test_support::set_mtime;
using test_support::write_file;

// Keeps the order of the scan, so comparing the result with a vector checks the order as well as
// the set of paths.
std::vector<std::string> paths_of(const std::vector<MediaItem>& items) {
  std::vector<std::string> paths;
  for (const MediaItem& item : items) paths.push_back(item.path);
  return paths;
}

// Keyed by the shown name without its folder: two items of the same name in different folders
// would fall into one entry, and the later one would win. Use it on trees whose names differ. The
// map also loses the order of the scan.
std::map<std::string, std::string> kinds_by_name(const std::vector<MediaItem>& items) {
  std::map<std::string, std::string> kinds;
  for (const MediaItem& item : items) kinds[item.name] = std::string(media_kind_text(item.kind));
  return kinds;
}

class ScanMedia : public ::testing::Test {
 protected:
  // canonical resolves links in the path of the temporary folder itself, so the root handed to
  // scan_media has no link in it.
  void SetUp() override { root_ = fs::canonical(temp_.path()); }
  const fs::path& root() const { return root_; }

 private:
  test_support::TempDir temp_;
  fs::path root_;
};

// Six files go in and five come back. .hidden.txt is left out because its own name starts with a
// dot, while d.txt is listed although the folder that holds it, .cache, starts with one.
TEST_F(ScanMedia, ListsFilesOfTheWholeTreeByPathBytesWithoutDotFiles) {
  fs::create_directories(root() / "sub");
  fs::create_directories(root() / ".cache");
  write_file(root() / "a.mp3", "aaa");
  write_file(root() / "B.MP3", "b");
  write_file(root() / "sub" / "c.JPG", "cc");
  write_file(root() / ".hidden.txt", "h");
  write_file(root() / ".cache" / "d.txt", "dddd");
  // "-" sorts before "/": a walk that emits a folder's items in one block
  // would put this after /sub/c.JPG.
  write_file(root() / "sub-x.txt", "x");

  // The empty second argument starts the walk at the root itself. Going by bytes, the dot of
  // .cache (0x2E) comes first, then the capital B (0x42), then the small a (0x61).
  const auto items = scan_media(root(), "");
  EXPECT_EQ(paths_of(items),
            (std::vector<std::string>{"/.cache/d.txt", "/B.MP3", "/a.mp3", "/sub-x.txt", "/sub/c.JPG"}));
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> seen;
  for (const MediaItem& item : items)
    seen.emplace_back(item.name, std::string(media_kind_text(item.kind)), item.size);
  // The extension is matched in any letter case, so B.MP3 is audio, while the shown name keeps its
  // capitals. The sizes are the byte counts of the strings written above.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{{"d.txt", "text", 4},
                                                                                    {"B.MP3", "audio", 1},
                                                                                    {"a.mp3", "audio", 3},
                                                                                    {"sub-x.txt", "text", 1},
                                                                                    {"c.JPG", "image", 2}}));
}

// The walk starts at Music and the path still begins with /Music. top.mp3 lies outside that folder
// and is absent.
TEST_F(ScanMedia, PathsAreRelativeToTheRootWhereverTheWalkStarts) {
  fs::create_directories(root() / "Music" / "Live");
  write_file(root() / "Music" / "Live" / "track01.flac", "f");
  write_file(root() / "top.mp3", "t");
  EXPECT_EQ(paths_of(scan_media(root(), "Music")),
            std::vector<std::string>{"/Music/Live/track01.flac"});
}

// Ten files are written and nine are expected, since .bashrc is a dot file and not listed. The
// byte 0xFF is not valid UTF-8, so that name is shown with the replacement character U+FFFD (EF BF
// BD) in its place. archive.tar.gz goes by its last extension, gz, which has no kind of its own.
TEST_F(ScanMedia, KindsComeFromTheExtension) {
  for (const char* name : {"notes", "archive.tar.gz", "main.C", "README.MD", "clip.TS", "photo.heic",
                           "doc.pdf", "odd.\xff", ".bashrc", "song.OPUS"}) {
    write_file(root() / name, "x");
  }
  EXPECT_EQ(kinds_by_name(scan_media(root(), "")),
            (std::map<std::string, std::string>{{"notes", "file"},
                                                {"archive.tar.gz", "file"},
                                                {"main.C", "text"},
                                                {"README.MD", "text"},
                                                {"clip.TS", "video"},
                                                {"photo.heic", "image"},
                                                {"doc.pdf", "file"},
                                                {"odd.\xef\xbf\xbd", "file"},
                                                {"song.OPUS", "audio"}}));
}

// A link to a folder is an item in its own right, so nothing below /Shows.mkv or /everything
// appears, and inside.mkv is listed once, under its real folder.
TEST_F(ScanMedia, LinksAreItemsAndAreNeverFollowed) {
  fs::create_directories(root() / "real" / "deeper");
  write_file(root() / "real" / "deeper" / "inside.mkv", "v");
  fs::create_directory_symlink(root() / "real", root() / "Shows.mkv");
  // Points from inside the tree back to its root: a walk that followed links would go round in a
  // circle here.
  fs::create_directory_symlink(root(), root() / "real" / "loop");
  // The target does not exist and the link is still listed, so an item does not depend on what its
  // link leads to.
  fs::create_symlink(root() / "gone.mp3", root() / "dangling.mp3");
  fs::create_directory_symlink("/", root() / "everything");

  const auto items = scan_media(root(), "");
  EXPECT_EQ(paths_of(items), (std::vector<std::string>{"/Shows.mkv", "/dangling.mp3", "/everything",
                                                       "/real/deeper/inside.mkv", "/real/loop"}));
  // The kind comes from the link's own name, although it points to a folder.
  EXPECT_EQ(kinds_by_name(items)["Shows.mkv"], "video");
  // lstat reads the link where stat would read the folder behind it. The size of a symbolic link
  // is the length of its target path, which depends on the name of the temporary folder, so the
  // expected number is read here instead of being written out.
  struct stat link {};
  ASSERT_EQ(::lstat((root() / "Shows.mkv").c_str(), &link), 0);
  EXPECT_EQ(items[0].size, static_cast<std::uint64_t>(link.st_size));  // the link's own size
}

// Name and path differ on a backslash: the path shows it as a slash, the name keeps it. An invalid
// byte is replaced in both.
TEST_F(ScanMedia, NamesAreShownAsUtf8AndBackslashesAsSlashes) {
  write_file(root() / "\xffsong.mp3", "x");
  write_file(root() / ".\xfe", "x");  // begins with a dot but is not valid UTF-8: listed
  write_file(root() / "a\\b.txt", "x");
  const auto items = scan_media(root(), "");
  // The indexes below rely on byte order: after the leading slash come the dot (0x2E), the a
  // (0x61) and the first byte of the replacement character (0xEF).
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, "/.\xef\xbf\xbd");
  EXPECT_EQ(items[1].path, "/a/b.txt");
  EXPECT_EQ(items[1].name, "a\\b.txt");
  EXPECT_EQ(items[2].path, "/\xef\xbf\xbdsong.mp3");
  EXPECT_EQ(items[2].name, "\xef\xbf\xbdsong.mp3");
}

// Names that are prefixes of one another, folders beside files of nearly
// the same name, bytes above ASCII: the items come in the order of their
// paths' bytes, whether the folders can be put in order before they are
// walked or a name shown otherwise than written ("\\", invalid UTF-8)
// makes the whole list be sorted at the end.
TEST_F(ScanMedia, ItemsComeInTheOrderOfTheirPathsBytes) {
  // The empty string stands for the round without an odd name. The other two rounds add one file
  // whose shown path differs from its name on disk, through a backslash or through an invalid
  // byte.
  for (const std::string odd : {"", "a\\y.txt", "\xffodd.mp3"}) {
    SCOPED_TRACE(odd);
    // The lengths 0, 7 and 8 give each round a folder of its own, so the files of one round do not
    // turn up in the next. Two odd names of equal length would share a folder.
    const fs::path tree = root() / ("tree" + std::to_string(odd.size()));
    std::vector<std::string> expected;
    // The names starting with a differ in the next byte: space 0x20, dash 0x2D, dot 0x2E, slash
    // 0x2F. So "a b.txt", a-c/z and a.txt come before everything in the folder a, although the
    // bare name a is a prefix of all three and would sort first.
    for (const std::string file : {"a/x.txt", "a/b/c.mp3", "ab/y.txt", "a b.txt", "a.txt", "a-c/z", "Z.mp4",
                                   "\xc3\xa9.flac", "e.flac", "a/b.mp3", "a/b c/d"}) {
      // No folder is made beforehand in this test, so write_file has to create the missing
      // parents.
      write_file(tree / file, "x");
      expected.push_back("/" + file);
    }
    if (!odd.empty()) {
      write_file(tree / odd, "x");
      // The file with the backslash lies directly in the tree, yet its shown path /a/y.txt puts it
      // among the items of the real folder a, right after /a/x.txt.
      expected.push_back(odd[0] == 'a' ? "/a/y.txt" : "/\xef\xbf\xbdodd.mp3");
    }
    // std::string compares its characters as unsigned bytes, so the name that starts with 0xC3
    // sorts after the ASCII names here too.
    std::ranges::sort(expected);
    EXPECT_EQ(paths_of(scan_media(tree, "")), expected);
  }
}

// A thousand levels of "/d" add 2000 bytes to the path. That is deep enough to strain a walk that
// uses stack for each level, and still leaves room under the usual Linux limit of 4096 bytes for
// one path.
TEST_F(ScanMedia, ADeepTreeIsWalkedToTheBottom) {
  fs::path folder = root();
  std::string expected;
  for (int level = 0; level < 1000; ++level) {
    folder /= "d";
    expected += "/d";
  }
  fs::create_directories(folder);
  write_file(folder / "bottom.flac", "x");
  EXPECT_EQ(paths_of(scan_media(root(), "")), std::vector<std::string>{expected + "/bottom.flac"});
}

// A fraction is written without trailing zeros, so 250 million nanoseconds become .25, and a zero
// fraction is left out together with its dot.
TEST_F(ScanMedia, ModifiedAtIsRfc3339InUtc) {
  write_file(root() / "fraction.mp3", "x");
  write_file(root() / "whole.mp3", "x");
  set_mtime(root() / "fraction.mp3", 1709622489, 250'000'000);  // 2024-03-05T07:08:09.25Z
  set_mtime(root() / "whole.mp3", 1709622489, 0);
  const auto items = scan_media(root(), "");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].modified_at, "2024-03-05T07:08:09.25Z");
  EXPECT_EQ(items[1].modified_at, "2024-03-05T07:08:09Z");
}

// 253402300800 is the first second of the year 10000 in UTC, which the four-digit year of RFC 3339
// cannot hold. The item is still listed, with an empty time.
TEST_F(ScanMedia, ATimeBeyondYear9999IsEmpty) {
  write_file(root() / "future.mp3", "x");
  constexpr std::int64_t kYear10000 = 253402300800;
  set_mtime(root() / "future.mp3", kYear10000, 0);
  // A file system may store so late a time as another one. Reading it back first keeps the test
  // from failing for a reason that has nothing to do with the scan.
  struct stat info {};
  ASSERT_EQ(::stat((root() / "future.mp3").c_str(), &info), 0);
  if (info.st_mtim.tv_sec != kYear10000) GTEST_SKIP() << "this file system cannot hold the time";
  const auto items = scan_media(root(), "");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].modified_at, "");
}

// A starting folder that is missing and a starting point that is a plain file both give an empty
// list; neither makes the scan throw.
TEST_F(ScanMedia, AFolderThatIsGoneGivesNothing) {
  EXPECT_TRUE(scan_media(root(), "missing").empty());
  write_file(root() / "file.txt", "x");
  EXPECT_TRUE(scan_media(root(), "file.txt").empty());
}

TEST(ListMedia, AnswersTheItemsWithKeysInByteOrder) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  fs::create_directory(host.files(kWritableShare).path() / "Live");
  write_file(host.files(kWritableShare).path() / "Live" / "one.flac", "12345");
  // The time is pinned because the body is compared as exact text below and would otherwise change
  // with each run.
  set_mtime(host.files(kWritableShare).path() / "Live" / "one.flac", 1709622489, 0);
  const auto answer = host.call("GET", share_path(kWritableShare, "/media"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 200);
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // are part of the check.
  EXPECT_EQ(answer.body,
            R"({"items":[{"modifiedAt":"2024-03-05T07:08:09Z","name":"one.flac","path":"/Live/one.flac",)"
            R"("size":5,"type":"audio"}]})");
  const std::string* type = answer.headers.find("content-type");
  EXPECT_EQ(type ? *type : "", "application/json");
}

// The second request is sent after the share's folder has been removed from under the running
// host. It gets the same 200 and the same empty list, so a client cannot tell a vanished folder
// from an empty one.
TEST(ListMedia, AnEmptyOrVanishedShareListsNothing) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  EXPECT_EQ(host.call("GET", share_path(kWritableShare, "/media"), bearer(host.token(kWritableShare))).body, R"({"items":[]})");
  fs::remove_all(host.files(kWritableShare).path());
  const auto answer = host.call("GET", share_path(kWritableShare, "/media"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"items":[]})");
}

// A 1000-byte file whose bytes tell their position.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // 7 and 26 share no factor, so i * 7 runs through all 26 letters, and i / 26 shifts each new run
  // by one. Byte 0 is A, byte 1 is H, and byte 26 is B, since (182 + 1) % 26 is 1. A body cut one
  // byte off therefore differs from the expected one. The pattern repeats after 26 * 26 = 676
  // bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return bytes;
}

struct StreamRangeCase {
  std::string name;
  std::vector<std::string> ranges;  // Range headers, in order
  std::uint16_t status;
  std::string content_range;  // empty: none
  // The rows with status 416 leave start and length at zero; the test returns before it reads
  // them.
  std::uint64_t start = 0;    // of the body
  std::uint64_t length = 0;
};

// GoogleTest finds this overload by the type of its argument and prints the row with it when a
// test fails; without it the struct would be shown as raw bytes. The text is not used as the
// test's name, so it may hold spaces and punctuation.
void PrintTo(const StreamRangeCase& c, std::ostream* out) { *out << c.name; }

class StreamRanges : public ::testing::TestWithParam<StreamRangeCase> {};

TEST_P(StreamRanges, AnswersByTheRangeRules) {
  const StreamRangeCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  const std::string content = patterned(1000);
  write_file(host.files(kWritableShare).path() / "track.mp3", content);
  http::Headers headers = bearer(host.token(kWritableShare));
  // Added one by one, so a row with two entries sends two separate Range headers and not one
  // joined with a comma.
  for (const std::string& range : c.ranges) headers.add("range", range);
  const auto answer = host.call("GET", share_path(kWritableShare, "/media/stream?path=%2Ftrack.mp3"), headers);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.stream_error, "");
  // Turns a missing header into the text "(none)", so that absence can be compared like a value
  // and no null pointer is followed.
  const auto header = [&](std::string_view name) {
    const std::string* value = answer.headers.find(name);
    return value ? *value : std::string("(none)");
  };
  EXPECT_EQ(header("content-range"), c.content_range.empty() ? "(none)" : c.content_range);
  EXPECT_EQ(header("content-disposition"), "(none)");
  // A 416 answer tells the size of the file in Content-Range and has no body, type or length. The
  // checks after the return hold for 200 and 206.
  if (c.status == 416) {
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(header("content-type"), "(none)");
    EXPECT_EQ(header("accept-ranges"), "(none)");
    EXPECT_EQ(header("content-length"), "(none)");
    return;
  }
  EXPECT_EQ(header("content-type"), content_type_for("track.mp3"));
  EXPECT_EQ(header("accept-ranges"), "bytes");
  // The length of the part that is sent, not of the file: bytes=900-5000 gives 100.
  EXPECT_EQ(header("content-length"), std::to_string(c.length));
  EXPECT_EQ(answer.body, content.substr(c.start, c.length));
}

// Both ends of a range are inclusive, so 100-199 is 100 bytes, and an end past the file is
// clamped, so 900-5000 becomes 900-999. A suffix counts from the end: -100 starts at 1000 - 100 =
// 900, and one longer than the file gives all of it, still as 206. Several ranges in one header,
// another unit or a capitalised unit get 416 and not the whole file, while a header with a byte
// outside ASCII counts as not sent and gets 200.
INSTANTIATE_TEST_SUITE_P(
    Media, StreamRanges,
    ::testing::Values(
        StreamRangeCase{"none", {}, 200, "", 0, 1000},
        StreamRangeCase{"from zero", {"bytes=0-"}, 206, "bytes 0-999/1000", 0, 1000},
        StreamRangeCase{"middle", {"bytes=100-199"}, 206, "bytes 100-199/1000", 100, 100},
        StreamRangeCase{"end clamped", {"bytes=900-5000"}, 206, "bytes 900-999/1000", 900, 100},
        StreamRangeCase{"suffix", {"bytes=-100"}, 206, "bytes 900-999/1000", 900, 100},
        StreamRangeCase{"suffix longer than the file", {"bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000},
        StreamRangeCase{"spaces and tabs around", {" \tbytes=5-9 \t"}, 206, "bytes 5-9/1000", 5, 5},
        StreamRangeCase{"last byte", {"bytes=999-999"}, 206, "bytes 999-999/1000", 999, 1},
        StreamRangeCase{"the first header counts", {"bytes=0-1", "bytes=2-3"}, 206, "bytes 0-1/1000", 0, 2},
        StreamRangeCase{"byte outside ASCII: as absent", {"bytes=0-5\x80"}, 200, "", 0, 1000},
        StreamRangeCase{"start at the end", {"bytes=1000-"}, 416, "bytes */1000"},
        StreamRangeCase{"end before start", {"bytes=10-5"}, 416, "bytes */1000"},
        StreamRangeCase{"two ranges", {"bytes=0-99,200-299"}, 416, "bytes */1000"},
        StreamRangeCase{"another unit", {"items=0-5"}, 416, "bytes */1000"},
        StreamRangeCase{"capitalised unit", {"Bytes=0-5"}, 416, "bytes */1000"},
        StreamRangeCase{"suffix of zero", {"bytes=-0"}, 416, "bytes */1000"},
        StreamRangeCase{"lone dash", {"bytes=-"}, 416, "bytes */1000"}));

TEST(StreamMedia, AnEmptyFileIsWholeWithoutRangeAndUnsatisfiableWithOne) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  write_file(host.files(kWritableShare).path() / "empty.mp4", "");
  // The path has no leading slash here, while the range test sends %2Ftrack.mp3; both forms are
  // read from the share's folder.
  const auto whole =
      host.call("GET", share_path(kWritableShare, "/media/stream?path=empty.mp4"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  // ASSERT and not EXPECT: the next line follows the pointer and must not run when the header is
  // missing.
  ASSERT_NE(whole.headers.find("content-length"), nullptr);
  EXPECT_EQ(*whole.headers.find("content-length"), "0");

  http::Headers ranged = bearer(host.token(kWritableShare));
  // Even the first byte does not exist in an empty file, so the smallest possible range cannot be
  // met.
  ranged.add("range", "bytes=0-0");
  const auto refused = host.call("GET", share_path(kWritableShare, "/media/stream?path=empty.mp4"), ranged);
  EXPECT_EQ(refused.status, 416);
  ASSERT_NE(refused.headers.find("content-range"), nullptr);
  EXPECT_EQ(*refused.headers.find("content-range"), "bytes */0");
}

struct PathCase {
  std::string name;
  // Appended to the route as it stands, so it brings its own question mark; empty means no query
  // at all.
  std::string query;
  std::uint16_t status;
  std::string body;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class StreamPaths : public ::testing::TestWithParam<PathCase> {};

// The share holds a file in a folder, a link to that file, a link to the folder and a link to a
// file outside. A link is judged by where it ends: inside the share it is served like the file
// itself, outside it is refused.
TEST_P(StreamPaths, ResolvesThePathInsideTheShare) {
  const PathCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed()});
  fs::create_directory(host.files(kWritableShare).path() / "folder");
  write_file(host.files(kWritableShare).path() / "folder" / "a b+c.ogg", "ogg bytes");
  // The file really exists, so the out.txt row is refused for where its link leads and not because
  // the target is missing.
  write_file(host.outside() / "secret.txt", "secret");
  // A relative target is resolved from the folder that holds the link, so this one stays inside
  // the share.
  fs::create_symlink("folder/a b+c.ogg", host.files(kWritableShare).path() / "alias.ogg");
  fs::create_directory_symlink("folder", host.files(kWritableShare).path() / "folder-link");
  fs::create_symlink(host.outside() / "secret.txt", host.files(kWritableShare).path() / "out.txt");
  const auto answer = host.call("GET", share_path(kWritableShare, "/media/stream" + c.query), bearer(host.token(kWritableShare)));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
}

// The query is decoded as a form: %5C is a backslash and counts as a slash, + is a space and %2B a
// plus sign, so %5Cfolder%5Ca+b%2Bc.ogg finds "folder/a b+c.ogg". An absent path, an empty one and
// a folder share one answer, 400, while a path that leaves the share gets 403 and a missing file
// 404.
INSTANTIATE_TEST_SUITE_P(
    Media, StreamPaths,
    ::testing::Values(
        PathCase{"absent", "", 400, error_body("path is not a file")},
        PathCase{"empty", "?path=", 400, error_body("path is not a file")},
        PathCase{"a folder", "?path=folder", 400, error_body("path is not a file")},
        PathCase{"a link to a folder", "?path=folder-link", 400, error_body("path is not a file")},
        PathCase{"form-encoded name", "?path=%5Cfolder%5Ca+b%2Bc.ogg", 200, "ogg bytes"},
        PathCase{"a link to a file inside", "?path=alias.ogg", 200, "ogg bytes"},
        PathCase{"a link leading out", "?path=out.txt", 403, error_body("path escapes the shared folder")},
        PathCase{"dot dot out", "?path=../secret.txt", 403, error_body("path escapes the shared folder")},
        PathCase{"missing", "?path=nope.mp3", 404, error_body("not found")}));

struct TokenCase {
  std::string name;
  bool pairing_required;
  std::string route;                  // "/media" or "/media/stream?path=x.mp3"
  std::optional<std::string> header;  // "good", "bad" or a literal
  // No value sends no token parameter, which is not the same as an empty string: that sends
  // "token=" and is refused with 401.
  std::optional<std::string> query;   // likewise
  std::uint16_t status;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class MediaTokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(MediaTokens, TakeTheHeaderFirstThenTheQuery) {
  const TokenCase& c = GetParam();
  TestHost host({.shares = test_support::docs_and_sealed(), .pairing_required = c.pairing_required});
  write_file(host.files(kWritableShare).path() / "x.mp3", "mp3");
  // The rows are built before a host exists, so they hold the words good and bad, which become
  // tokens here. The bad one is a working token of the other share, so the 401 rows also show that
  // a token is bound to its share. An optional without a value equals neither word and is passed
  // on unchanged.
  const auto token = [&](const std::optional<std::string>& which) -> std::optional<std::string> {
    if (which == "good") return host.token(kWritableShare);
    if (which == "bad") return host.token(kReadOnlyShare);
    return which;
  };
  http::Headers headers;
  if (const auto value = token(c.header)) headers = bearer(*value);
  std::string target = share_path(kWritableShare, c.route);
  // The stream route already has a query, so its token is joined with "&", while "/media" starts
  // one with "?". The token is not percent-encoded, so it has to consist of characters that may
  // stand in a query.
  if (const auto value = token(c.query))
    target += (c.route.find('?') == std::string::npos ? "?token=" : "&token=") + *value;
  const auto answer = host.call("GET", target, headers);
  EXPECT_EQ(answer.status, c.status) << answer.body;
}

// When both tokens are sent the header alone decides: a bad header with a good query gives 401,
// with no second try. Where pairing is not required, a request without a token gets 200.
INSTANTIATE_TEST_SUITE_P(
    Media, MediaTokens,
    ::testing::Values(
        TokenCase{"list, header", true, "/media", "good", std::nullopt, 200},
        TokenCase{"list, query", true, "/media", std::nullopt, "good", 200},
        TokenCase{"list, header wins over a bad query", true, "/media", "good", "bad", 200},
        TokenCase{"list, header wins over a good query", true, "/media", "bad", "good", 401},
        TokenCase{"list, none", true, "/media", std::nullopt, std::nullopt, 401},
        TokenCase{"list, none needed", false, "/media", std::nullopt, std::nullopt, 200},
        TokenCase{"stream, header", true, "/media/stream?path=x.mp3", "good", std::nullopt, 200},
        TokenCase{"stream, query", true, "/media/stream?path=x.mp3", std::nullopt, "good", 200},
        TokenCase{"stream, header wins over a bad query", true, "/media/stream?path=x.mp3", "good", "bad",
                  200},
        TokenCase{"stream, header wins over a good query", true, "/media/stream?path=x.mp3", "bad", "good",
                  401},
        TokenCase{"stream, empty query token", true, "/media/stream?path=x.mp3", std::nullopt, "", 401},
        TokenCase{"stream, none", true, "/media/stream?path=x.mp3", std::nullopt, std::nullopt, 401},
        TokenCase{"stream, none needed", false, "/media/stream?path=x.mp3", std::nullopt, std::nullopt,
                  200}));

// Both routes just read, so a share that refuses writes still answers them.
TEST(MediaRoutes, AReadOnlyShareIsReadable) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  write_file(host.files(kReadOnlyShare).path() / "r.mp3", "r");
  EXPECT_EQ(host.call("GET", share_path(kReadOnlyShare, "/media"), bearer(host.token(kReadOnlyShare))).status, 200);
  EXPECT_EQ(
      host.call("GET", share_path(kReadOnlyShare, "/media/stream?path=r.mp3"), bearer(host.token(kReadOnlyShare))).body,
      "r");
}

TEST(MediaRoutes, AQueryGivenTwiceIsRefusedInPlainText) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const auto answer =
      host.call("GET", share_path(kWritableShare, "/media/stream?path=a&path=b"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(answer.status, 400);
  // Just the start is compared, as the rest is the parser's own wording. The errors about paths
  // come from error_body, this one is bare text.
  EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
}

// The pieces of a streamed answer as they come, with a hook after each.
struct Pulled {
  std::uint16_t status = 0;
  http::Headers headers;
  std::vector<std::string> pieces;
  // Set when the stream broke off. Empty when it ended normally, and also when the answer had no
  // stream, so check the pieces or the status as well.
  std::optional<std::string> error;
};

Pulled pull_pieces(const http::Router& router, http::Request request,
                   std::function<void(const std::vector<std::string>&)> after_piece = {}) {
  // The lambda captures nothing and gets what it needs as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would stay behind in the temporary lambda object.
  return test_support::run(
      [](http::Router router, http::Request request,
         std::function<void(const std::vector<std::string>&)> hook) -> asio::awaitable<Pulled> {
        http::Response response = co_await router.handle(std::move(request));
        Pulled pulled{response.status, response.headers, {}, {}};
        // Points into response.body, so response has to stay alive until the loop is done.
        auto* stream = std::get_if<http::StreamBody>(&response.body);
        if (stream == nullptr) co_return pulled;
        for (;;) {
          http::Pull pull = co_await (*stream)->next();
          // A pull has three outcomes: an error, an empty optional for the end, or a piece. The
          // error has to be tested first, because *pull may be read just when there is none.
          // Pieces that came before an error are kept for the caller to count.
          if (!pull) {
            pulled.error = pull.error();
            co_return pulled;
          }
          if (!*pull) co_return pulled;
          pulled.pieces.push_back(std::move(**pull));
          // Runs before the next piece is asked for, which lets a test change the file in the
          // middle of a transfer.
          if (hook) hook(pulled.pieces);
        }
      }(router, std::move(request), std::move(after_piece)));
}

TEST(StreamMedia, SendsPiecesOfAtMost4096Bytes) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const std::string content = patterned(20'000);
  write_file(host.files(kWritableShare).path() / "clip.webm", content);
  http::Headers headers = bearer(host.token(kWritableShare));
  // 15099 - 100 + 1 = 15000 bytes, with a start that is not a multiple of the piece size.
  headers.add("range", "bytes=100-15099");
  const auto pulled = pull_pieces(
      host.router(),
      test_support::make_request("GET", share_path(kWritableShare, "/media/stream?path=clip.webm"), headers));
  EXPECT_EQ(pulled.status, 206);
  EXPECT_FALSE(pulled.error.has_value());
  std::string joined;
  for (const std::string& piece : pulled.pieces) {
    EXPECT_LE(piece.size(), FileStream::kPieceSize);
    joined += piece;
  }
  // Three pieces of 4096 hold 12288 bytes, so 15000 need at least four. The count also makes sure
  // that the loop above had something to check.
  EXPECT_GT(pulled.pieces.size(), 3u);
  EXPECT_EQ(joined, content.substr(100, 15'000));
}

// Content-Length is announced up front: a file that shrinks while it is sent
// must end the body as a failed transfer, not as a complete one.
TEST(StreamMedia, AFileThatEndsEarlyEndsTheBodyWithAnError) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  const fs::path file = host.files(kWritableShare).path() / "shrinking.mkv";
  write_file(file, patterned(3 * FileStream::kPieceSize));
  const auto pulled =
      pull_pieces(host.router(),
                  test_support::make_request("GET", share_path(kWritableShare, "/media/stream?path=shrinking.mkv"),
                                              bearer(host.token(kWritableShare))),
                  [&](const std::vector<std::string>& pieces) {
                    // The test for one piece makes the cut happen once. The file is then 10 bytes
                    // longer than one piece, so there is still a little to send before the early
                    // end is met.
                    if (pieces.size() == 1) fs::resize_file(file, FileStream::kPieceSize + 10);
                  });
  EXPECT_EQ(pulled.status, 200);
  ASSERT_NE(pulled.headers.find("content-length"), nullptr);
  EXPECT_EQ(*pulled.headers.find("content-length"), std::to_string(3 * FileStream::kPieceSize));
  EXPECT_TRUE(pulled.error.has_value());
  std::size_t sent = 0;
  for (const std::string& piece : pulled.pieces) sent += piece.size();
  // What is left of the file is delivered before the error: kPieceSize + 10 bytes of the 3 *
  // kPieceSize announced.
  EXPECT_EQ(sent, FileStream::kPieceSize + 10);
}

// 8 GiB is 8589934592 bytes, more than 32 bits can hold, so an offset cut to 32 bits would show.
// The last five bytes start at 8589934592 - 5 = 8589934587.
TEST(StreamMedia, ARangeAtTheEndOfAHugeSparseFileIsReadFromItsStart) {
  TestHost host({.shares = test_support::docs_and_sealed()});
  constexpr std::uint64_t kSize = 8ull << 30;
  const fs::path file = host.files(kWritableShare).path() / "huge.mkv";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Declared right after the open, so its destructor also runs when the skip or the assertion
    // below returns from the test early.
    const FileDescriptor closer(fd);
    // Growing a file this way writes no data, so it takes next to no room where sparse files are
    // supported.
    if (::ftruncate(fd, static_cast<off_t>(kSize)) != 0) GTEST_SKIP() << "no room for a sparse 8 GiB file";
    // The hole before these five bytes reads as zeros, so a read from a wrong offset could not
    // give "tail!".
    ASSERT_EQ(::pwrite(fd, "tail!", 5, static_cast<off_t>(kSize - 5)), 5);
  }
  http::Headers headers = bearer(host.token(kWritableShare));
  headers.add("range", "bytes=-5");
  const auto answer = host.call("GET", share_path(kWritableShare, "/media/stream?path=huge.mkv"), headers);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(*answer.headers.find("content-range"), "bytes 8589934587-8589934591/8589934592");
  EXPECT_EQ(*answer.headers.find("content-length"), "5");
  EXPECT_EQ(answer.body, "tail!");

  // HEAD asks for the length of the whole file without moving 8 GiB through the test.
  const auto whole =
      host.call("HEAD", share_path(kWritableShare, "/media/stream?path=huge.mkv"), bearer(host.token(kWritableShare)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(*whole.headers.find("content-length"), "8589934592");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
