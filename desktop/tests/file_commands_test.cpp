// The file commands through the command table against a running host's
// real share folders: path resolution and its refusals, listing order,
// previews at the size limit, opening with the default application, and
// share sizes from the saved settings.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/file_commands.hpp"
#include "desktop/text_preview.hpp"
#include "tests/support/desktop_commands.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Keeps the order of the array, so the tests can check sorting with it. An entry without a name
// makes at() throw, which fails the test.
std::vector<std::string> names_of(const json& entries) {
  std::vector<std::string> names;
  for (const json& entry : entries) names.push_back(entry.at("name").get<std::string>());
  return names;
}

class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = share_.path;
    write_file(root_ / "a.txt", "alpha");
    write_file(root_ / "A" / "inner.txt", "inner");
    write_file(root_ / "sub" / "deep" / "x.md", "# x");
    write_file(host_.home().root() / "outside" / "secret.txt", "secret");
    // "out" and "outfile" lead out of the share, while "in" below leads to a folder within it.
    // Together they show that links are judged by where they end, not refused as such.
    fs::create_directory_symlink(host_.home().root() / "outside", root_ / "out");
    fs::create_symlink(host_.home().root() / "outside" / "secret.txt", root_ / "outfile");
    fs::create_directory_symlink(root_ / "sub", root_ / "in");
    // The target would lie inside the share but does not exist, so the expected refusal is "not
    // found" and not "escapes".
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    // The single byte e9 is not valid UTF-8, so this name cannot be given in JSON as it is on
    // disk.
    write_file(root_ / "caf\xe9.txt", "latin-1 name");
    // Opening a fifo for reading normally blocks until a writer appears, so a command that opened
    // this one like a plain file would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The share has to be in the saved settings before the host starts, as the commands find it by
    // its id.
    host_.save(host_.settings({share_}));
    commands_.value("start_host");
  }

  // The answer of `command` for `path` in the share: its value as JSON text,
  // or "error: " and its text.
  std::string answer(const std::string& command, const std::string& path, const std::string& share_id = "") {
    // An empty share_id stands for the fixture's own share, so this helper cannot send an empty
    // id.
    const auto answer =
        commands_.call(command, {{"shareId", share_id.empty() ? share_.id : share_id}, {"path", path}});
    return answer ? *answer : "error: " + answer.error();
  }

  // The order of these members matters: commands_ and share_ are both initialised from host_,
  // which must be built before them and is destroyed after them.
  test_support::DesktopHost host_;
  test_support::DesktopCommands commands_{host_.manager()};
  core::ShareConfig share_ = host_.share("Files");
  fs::path root_;
};

TEST_F(FileCommandsTest, PathsResolveInsideTheShareOrAreRefusedInOrder) {
  const std::string escapes = "error: path escapes the shared folder";
  const std::string not_found = "error: path not found inside shared folder";
  const std::string not_a_file = "error: not a file";
  // A command answers with JSON text, so an expected path has to be quoted and escaped the same
  // way.
  const auto quoted = [](const fs::path& path) { return json(path.string()).dump(); };
  struct Case {
    std::string command;
    std::string path;
    std::string expected;  // an answer, or a prefix of one ending in "…"
  };
  // Backslashes count as separators, and ".." is followed step by step: "sub/../.." goes down one
  // level and up two, which ends above the share, while "A/../sub/deep/x.md" never leaves it. An
  // empty path is the share's root, a folder, so file_path answers "not a file".
  const std::vector<Case> cases{
      {"list_dir", "..", escapes},
      {"list_dir", "/..", escapes},
      {"list_dir", "\\..\\Files", escapes},
      {"list_dir", "sub/../..", escapes},
      {"list_dir", "out", escapes},
      // Beneath the share, to something that is not there.
      {"list_dir", "dangling", not_found},
      {"list_dir", "nope", not_found},
      {"list_dir", "sub/nope/deeper", not_found},
      {"list_dir", "a.txt", "error: not a directory"},
      {"list_dir", "caf\xef\xbf\xbd.txt", not_found},
      {"file_path", "sub/deep/x.md", quoted(root_ / "sub" / "deep" / "x.md")},
      {"file_path", "\\sub\\.\\deep\\x.md", quoted(root_ / "sub" / "deep" / "x.md")},
      {"file_path", "A/../sub/deep/x.md", quoted(root_ / "sub" / "deep" / "x.md")},
      // Joined as the page named it, not through the link's target.
      {"file_path", "in/deep/x.md", quoted(root_ / "in" / "deep" / "x.md")},
      {"file_path", "outfile", escapes},
      {"file_path", "out/secret.txt", escapes},
      {"file_path", "sub", not_a_file},
      {"file_path", "pipe", not_a_file},
      {"file_path", "", not_a_file},
      {"read_text_file", "a.txt", "\"alpha\""},
      {"read_text_file", "in/deep/x.md", "\"# x\""},
      {"read_text_file", "A", not_a_file},
      {"read_text_file", "pipe", not_a_file},
      {"read_text_file", "/../outside/secret.txt", escapes},
      {"open_external", "A", not_a_file},
      {"open_external", "out/secret.txt", escapes},
      {"open_external", "nope.txt", not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path);
    EXPECT_EQ(answer(c.command, c.path), c.expected);
  }
  // The path exists, yet the share id is refused first. For list_dir the path alone would have
  // given "not a directory".
  for (const char* command : {"list_dir", "file_path", "read_text_file", "open_external"}) {
    EXPECT_EQ(answer(command, "a.txt", "no-such-share"), "error: unknown share") << command;
  }
  // Nothing that was refused reached the launcher.
  EXPECT_TRUE(commands_.shell().events().empty());
}

TEST_F(FileCommandsTest, ListDirOrdersFoldersFirstThenByLowerCasedName) {
  // The files are made in reverse order and the folder last, so a listing in order of creation
  // would not pass.
  write_file(root_ / "order" / "b.txt", "bb");
  write_file(root_ / "order" / "a.txt", "a");
  fs::create_directory(root_ / "order" / "A");
  EXPECT_THAT(names_of(json::parse(answer("list_dir", "order"))), ElementsAre("A", "a.txt", "b.txt"));

  // Slashes around the path make no difference. Entry 0 is the folder A, whose size is given as 0,
  // and entry 2 is b.txt with its two bytes.
  const json listed = json::parse(answer("list_dir", "/order/"));
  EXPECT_EQ(listed[0].at("type"), "folder");
  EXPECT_EQ(listed[0].at("size"), 0);
  EXPECT_EQ(listed[2].at("type"), "file");
  EXPECT_EQ(listed[2].at("size"), 2);
  // The fraction is optional, but when present it must end in a digit other than zero.
  EXPECT_THAT(listed[2].at("modifiedAt").get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"));

  // The root, by "/" or nothing; links are files here, a link to a folder
  // inside the share lists that folder.
  const json root = json::parse(answer("list_dir", "/"));
  EXPECT_EQ(root, json::parse(answer("list_dir", "")));
  // The three real folders come first. The links "in" and "out" stand among the files although
  // they point to folders, and the invalid byte in the latin-1 name shows as the replacement
  // character U+FFFD.
  EXPECT_THAT(names_of(root), ElementsAre("A", "order", "sub", "a.txt", "caf\xef\xbf\xbd.txt", "dangling",
                                          "in", "out", "outfile", "pipe"));
  EXPECT_THAT(names_of(json::parse(answer("list_dir", "in"))), ElementsAre("deep"));
  EXPECT_EQ(answer("list_dir", "sub/.."), answer("list_dir", "/"));

  // One and a half seconds past the epoch: the fraction without its zeros.
  const timespec times[2] = {{1, 500'000'000}, {1, 500'000'000}};
  // Both access and modification time are set to 1 s and 500,000,000 ns, which must be printed as
  // 00:00:01.5Z.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.txt").c_str(), times, 0), 0);
  const std::string text = answer("list_dir", "/");
  // Comparing raw text instead of parsed JSON also fixes the order of the keys.
  EXPECT_NE(text.find(R"({"name":"a.txt","type":"file","size":5,"modifiedAt":"1970-01-01T00:00:01.5Z"})"),
            std::string::npos)
      << text;
}

TEST_F(FileCommandsTest, PreviewsUpToTheLimitAndOnlyValidUtf8) {
  // The limit is 2 × 1024 × 1024 = 2,097,152 bytes. A file of exactly that size is shown, and one
  // byte more is refused.
  write_file(root_ / "limit.txt", std::string(2'097'152, 'a'));
  write_file(root_ / "over.txt", std::string(2'097'153, 'a'));
  // In UTF-8 the byte e9 opens a sequence of three bytes, and here nothing follows it.
  write_file(root_ / "latin1.txt", "caf\xe9");
  // The byte order mark and the CRLF line end must reach the page unchanged, with no trimming or
  // conversion.
  write_file(root_ / "bom.txt", "\xef\xbb\xbfone\r\ntwo\n");
  write_file(root_ / "empty.txt", "");

  const auto limit = commands_.call("read_text_file", {{"shareId", share_.id}, {"path", "limit.txt"}});
  ASSERT_TRUE(limit.has_value()) << limit.error();
  // Only the length is compared, so a failure prints two numbers and not two megabytes of text.
  EXPECT_EQ(json::parse(*limit).get<std::string>().size(), 2'097'152u);
  EXPECT_EQ(answer("read_text_file", "over.txt"), "error: file too large to preview");
  EXPECT_EQ(answer("read_text_file", "latin1.txt"), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(json::parse(answer("read_text_file", "bom.txt")), "\xef\xbb\xbfone\r\ntwo\n");
  EXPECT_EQ(answer("read_text_file", "empty.txt"), "\"\"");
}

// The read stops one byte past the limit, whatever the metadata said: a
// file that is longer than its reported size (it grew after the check, or
// reports none, like the kernel's) is refused all the same.
TEST(TextPreviewTest, TheReadStopsPastTheLimitWhateverTheMetadataSaid) {
  struct stat info {};
  ASSERT_EQ(::stat("/proc/self/status", &info), 0);
  // The rest of the test relies on a file that reports no size but has content, so this is checked
  // first.
  ASSERT_EQ(info.st_size, 0);
  // The text is longer than 16 bytes, so only counting the bytes actually read can refuse it: a
  // check of the reported size, 0, would let it pass.
  EXPECT_EQ(read_text_preview("/proc/self/status", 16),
            std::unexpected(std::string("file too large to preview")));
  const auto whole = read_text_preview("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_NE(whole->find("Name:"), std::string::npos);

  test_support::TempDir dir;
  write_file(dir.path() / "five.txt", "12345");
  // The limit is inclusive: five bytes pass with a limit of 5 and are refused with a limit of 4.
  EXPECT_EQ(read_text_preview(dir.path() / "five.txt", 5), "12345");
  EXPECT_EQ(read_text_preview(dir.path() / "five.txt", 4),
            std::unexpected(std::string("file too large to preview")));
  // A fifo in a file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_text_preview(dir.path() / "fifo", 5), std::unexpected(std::string("not a file")));
  EXPECT_EQ(read_text_preview(dir.path() / "missing", 5),
            std::unexpected(std::string("No such file or directory")));
}

TEST_F(FileCommandsTest, OpenExternalHandsTheFilesUriToTheLauncher) {
  write_file(root_ / "my docs" / "caf\xc3\xa9 & 100%.txt", "x");
  // "null" is the JSON for success without a value.
  EXPECT_EQ(answer("open_external", "my docs/caf\xc3\xa9 & 100%.txt"), "null");
  const auto events = commands_.shell().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "open_uri");
  // Each byte outside the plain set is escaped on its own, so the two bytes of é become %C3%A9.
  // The percent sign itself becomes %25, and the slashes between folders stay as they are.
  EXPECT_EQ(events[0].detail, file_uri(root_) + "/my%20docs/caf%C3%A9%20%26%20100%25.txt");
  EXPECT_EQ(file_uri("/tmp/a b/c"), "file:///tmp/a%20b/c");

  // An error from the launcher is passed on to the caller with its text unchanged.
  commands_.shell().fail_open_uri("no application for text/plain");
  EXPECT_EQ(answer("open_external", "a.txt"), "error: no application for text/plain");
}

// A folder of the share swapped back and forth with a link to a folder
// outside it, while the commands read through it: what lies outside is
// never read, listed or handed to the launcher.
TEST_F(FileCommandsTest, AFolderSwappedForALinkIsNeverFollowedOutOfTheShare) {
  const fs::path outside = host_.home().root() / "elsewhere";
  write_file(outside / "note.txt", "secret");
  write_file(outside / "only-outside.txt", "secret");
  const fs::path real = root_ / "real";
  write_file(real / "note.txt", "inside");
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(outside, link);
  const fs::path swap = root_ / "swap";
  // From here "swap" is the real folder and "link" the symbolic link. The thread below exchanges
  // the two names over and over.
  ASSERT_EQ(::rename(real.c_str(), swap.c_str()), 0);

  // Written by the test and read by the thread at the same time, so it has to be atomic.
  std::atomic<bool> done = false;
  // RENAME_EXCHANGE swaps both names in one step, so "swap" exists at every moment and is either
  // the folder or the link. The thread uses the local variables by reference and must be joined
  // before they go out of scope.
  std::thread swapper([&] {
    // swap holds the real folder, then the link, then the real folder again…
    while (!done) {
      ::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int read_inside = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = answer("read_text_file", "swap/note.txt");
    // The checks in this loop are EXPECT and not ASSERT: an ASSERT would return from the test with
    // the thread still running, and destroying a thread that was not joined ends the program.
    EXPECT_NE(text, json("secret").dump()) << "try " << i;
    // A refusal is a valid answer too, when the name is the link at that moment, so the good reads
    // are only counted.
    if (text == json("inside").dump()) ++read_inside;
    // This file exists only in the outside folder, so its name in a listing would prove that the
    // link was followed.
    EXPECT_EQ(answer("list_dir", "swap").find("only-outside"), std::string::npos) << "try " << i;
    const auto path = answer("file_path", "swap/note.txt");
    EXPECT_EQ(path.find("elsewhere"), std::string::npos) << path;
    // The answer does not matter here. What reached the launcher is checked after the loop.
    answer("open_external", "swap/note.txt");
  }
  done = true;
  swapper.join();
  // Without this the test would also pass if every read were refused.
  EXPECT_GT(read_inside, 0);
  for (const auto& event : commands_.shell().events()) {
    EXPECT_EQ(event.detail.find("elsewhere"), std::string::npos) << event.detail;
  }
}

TEST_F(FileCommandsTest, OnAStoppedHostTheFileCommandsAreRefusedButShareStatsCounts) {
  commands_.value("stop_host");
  for (const char* command : {"list_dir", "file_path", "read_text_file", "open_external"}) {
    EXPECT_EQ(answer(command, "a.txt"), "error: host is not running") << command;
  }
  // share_stats still answers on a stopped host because it takes the folder from the saved
  // settings.
  const json stats = commands_.value("share_stats", {{"shareId", share_.id}});
  EXPECT_GE(stats.at("items"), 1);
}

TEST(ShareStatsTest, CountsRootEntriesAndFileBytesWithoutFollowingLinks) {
  test_support::DesktopHost host;
  test_support::DesktopCommands commands(host.manager());
  const auto outside = host.folder("outside");
  write_file(outside / "big.bin", std::string(10'000, 'x'));

  // make fills the share's folder. items counts the entries directly in it, bytes the sizes of the
  // files at every depth.
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    int items;
    int bytes;
  };
  const std::vector<Case> cases{
      {"two files and a folder of three",
       [](const fs::path& root) {
         // The items are one, two and sub. The bytes are 3 + 5 + 1 + 2 + 4 = 15, so files in the
         // subfolder add to the bytes but not to the items.
         write_file(root / "one", "123");
         write_file(root / "two", "12345");
         write_file(root / "sub" / "a", "1");
         write_file(root / "sub" / "b", "12");
         write_file(root / "sub" / "c", "1234");
       },
       3, 15},
      {"links in the root are items, never entered nor added",
       [&](const fs::path& root) {
         // The items are one, the three links and sub, which makes 5. The bytes are 3 + 1 = 4:
         // following any link to the outside folder or to big.bin would add 10,000.
         write_file(root / "one", "123");
         fs::create_directory_symlink(outside, root / "to-folder");
         fs::create_symlink(outside / "big.bin", root / "to-file");
         fs::create_symlink(root / "missing", root / "dangling");
         write_file(root / "sub" / "a", "1");
         fs::create_directory_symlink(outside, root / "sub" / "deeper-link");
       },
       5, 4},
      {"nested folders, deep",
       [](const fs::path& root) {
         fs::path folder = root;
         // Sixty levels with a file of two bytes in each give 120 bytes, while the root holds a
         // single entry.
         for (int depth = 0; depth < 60; ++depth) {
           folder /= "level";
           write_file(folder / "f", "12");
         }
       },
       1, 120},
      {"empty folder", [](const fs::path&) {}, 0, 0},
      {"missing folder", [](const fs::path& root) { fs::remove_all(root); }, 0, 0},
  };
  std::vector<core::ShareConfig> shares;
  // Shares are added in the order of the cases, so the same index finds both in the loop below.
  for (const Case& c : cases) shares.push_back(host.share(c.label));
  host.save(host.settings(shares));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // The folders are filled, or removed, after the settings were saved, so the numbers must come
    // from the disk at the time of the call. A folder that is gone counts as empty and is not an
    // error.
    cases[i].make(shares[i].path);
    EXPECT_EQ(commands.value("share_stats", {{"shareId", shares[i].id}}),
              (json{{"items", cases[i].items}, {"bytes", cases[i].bytes}}));
  }
  // The comparison above ignores the order of the keys, so the exact text is checked once here.
  EXPECT_EQ(commands.call("share_stats", {{"shareId", shares[0].id}}).value_or(""),
            R"({"items":3,"bytes":15})");
  EXPECT_EQ(commands.error("share_stats", {{"shareId", "no-such-share"}}), "unknown share");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
