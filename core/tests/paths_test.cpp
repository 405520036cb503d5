/*
 * Checks, on real folders and links, how a relative text is resolved beneath a shared root and how
 * a folder is listed. The resolution tests run texts through resolve_in_share() and
 * resolve_existing_in_share() and reduce each answer to a short string with outcome(), so that
 * tables can state it. In those tables a way out of the root is a PathEscape from both functions,
 * while a path that is merely missing is a NotFound from the second one alone. The listing tests
 * fill a temporary folder, call list_directory() and compare order, metadata, times and names.
 * Tables are walked in loops, with a trace naming the row in most of them.
 */
#include "core/paths.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using test_support::set_mtime;
using test_support::TempDir;
using test_support::write_file;

// Also fails if the folder already exists, since create_directories() returns false when it made
// nothing. A failed ASSERT leaves only this helper, and the calling test goes on.
void make_dir(const fs::path& path) { ASSERT_TRUE(fs::create_directories(path)) << path; }

// The target is stored as plain text and need not exist. A relative one is read from the folder
// that holds the link, not from the working directory.
void make_link(const fs::path& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << " -> " << target;
}

std::string kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::PathEscape:
      return "PathEscape";
    case CoreError::Kind::NotFound:
      return "NotFound";
    case CoreError::Kind::Io:
      return "Io";
    // Kinds that no table expects share one name, so they show up as a mismatch.
    default:
      return "other error";
  }
}

// "root" plus what follows the root in the resolved path, so a table can say
// exactly which text comes back; errors by kind.
std::string outcome(const fs::path& root, const std::expected<fs::path, CoreError>& result) {
  if (!result) return kind_name(result.error().kind());
  const std::string& text = result->native();
  // Compares text, not path components: base/Photos2/y.txt would come out as "root2/y.txt". That
  // still matches no expected value, because the tables use only "root" itself or "root/" and
  // more.
  if (text.starts_with(root.native())) return "root" + text.substr(root.native().size());
  return "outside root: " + text;
}

// ---------------------------------------------------------------------------
// Resolution

class ResolveTest : public ::testing::Test {
 protected:
  // Builds one tree for the resolution tests: a share with links that stay inside, links that lead
  // out, and links that lead nowhere.
  void SetUp() override {
    // base/Photos is the share; base/Photos2 and base/outside lie beside it.
    const fs::path& base = temp_.path();
    root_ = base / "Photos";
    make_dir(root_ / "docs");
    write_file(root_ / "docs" / "a.txt", "a");
    make_dir(base / "Photos2");
    write_file(base / "Photos2" / "y.txt", "y");
    make_dir(base / "outside" / "dir");
    write_file(base / "outside" / "secret.txt", "secret");
    write_file(base / "outside" / "dir" / "x.txt", "x");

    make_link(root_ / "docs", root_ / "in_dir");
    // A relative target, read from the share itself, in contrast to the absolute one above.
    make_link("docs/a.txt", root_ / "in_file_rel");
    // A link to a link: in_chain leads to in_dir, which leads to docs.
    make_link("in_dir", root_ / "in_chain");
    make_link(base / "outside" / "secret.txt", root_ / "out_file");
    make_link(base / "outside" / "dir", root_ / "out_dir");
    // The target's path begins with the same text as the share's path, which a check by plain text
    // prefix would take for a place inside.
    make_link(base / "Photos2", root_ / "sibling");
    make_link("../Photos2/y.txt", root_ / "sibling_rel");
    // Leads to base, the parent of the share, from where a path can come back in through Photos.
    make_link("..", root_ / "up");
    make_link("/", root_ / "top");
    // Points to a missing place inside the share, while the next link points to one outside; both
    // must be refused.
    make_link(root_ / "nowhere", root_ / "dangling");
    make_link(base / "outside" / "nowhere", root_ / "dangling_out");
    // Points to itself, so following it can never reach a file.
    make_link("loop", root_ / "loop");
  }

  TempDir temp_;
  fs::path root_;
};

// Most of these paths do not exist, which resolve_in_share() does not mind. Only the text matters
// here: both kinds of slash separate, "." and empty parts vanish, and ".." removes the part before
// it.
TEST_F(ResolveTest, NormalisesTheRelativeText) {
  struct Case {
    std::string relative;
    std::string expected;
  };
  // "docs/../../Photos/docs" is refused at its second "..", which has nothing left to remove, even
  // though the rest of the text names the share again. The rows with a NUL give their length, as
  // in 10 + 1 + 4 = 15 for the last, because the literal would otherwise end at the NUL. They must
  // be refused, since a system call would read only the part before it.
  const Case cases[] = {
      {"", "root"},
      {"/", "root"},
      {"\\", "root"},
      {"\\\\", "root"},
      {"/\\//\\", "root"},
      {".", "root"},
      {"a/./b/", "root/a/b"},
      {"a//b", "root/a/b"},
      {"\\a\\b", "root/a/b"},
      {"a\\b", "root/a/b"},
      {"a/../b", "root/b"},
      {"a/b/../../c", "root/c"},
      {"a/..", "root"},
      {"//server/share/x", "root/server/share/x"},
      {"\\\\server\\share\\x", "root/server/share/x"},
      // Linux has no drive prefixes: these are ordinary names.
      {"C:/x", "root/C:/x"},
      {"C:", "root/C:"},
      {"c:notes.txt", "root/c:notes.txt"},
      {"/C:/Windows", "root/C:/Windows"},
      // Only leading separators are removed; blanks and dots are names.
      {" a /b ", "root/ a /b "},
      {"...", "root/..."},
      {"..a/b..", "root/..a/b.."},
      {"a/../..", "PathEscape"},
      {"../x", "PathEscape"},
      {"..", "PathEscape"},
      {"/../docs", "PathEscape"},
      {"a/b/../../..", "PathEscape"},
      {"docs/../../Photos/docs", "PathEscape"},
      {std::string("\0", 1), "PathEscape"},
      {std::string("a\0b", 3), "PathEscape"},
      {std::string("docs/a.txt\0.jpg", 15), "PathEscape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("relative \"" + c.relative + "\"");
    EXPECT_EQ(outcome(root_, resolve_in_share(root_, c.relative)), c.expected);
  }
}

// Runs each text through both functions against the tree from SetUp(). The column in_share holds
// the answer when the target may be missing, and existing the answer when it must be there.
TEST_F(ResolveTest, ChecksExistenceAndLinks) {
  struct Case {
    std::string relative;
    std::string in_share;
    std::string existing;
  };
  // In "up/Photos/docs" the link leads to base, and Photos/docs from there lies in the share
  // again, so it is accepted, and the result keeps the text with "up" in it. "docs/a.txt/x" asks
  // for something beneath a file and counts as NotFound, not as an I/O error. In "out_dir/new.txt"
  // the escape is reported before the missing file.
  const Case cases[] = {
      {"", "root", "root"},
      {"docs", "root/docs", "root/docs"},
      {"docs/a.txt", "root/docs/a.txt", "root/docs/a.txt"},
      {"docs/missing.txt", "root/docs/missing.txt", "NotFound"},
      {"missing/deeper/x", "root/missing/deeper/x", "NotFound"},
      {"docs/a.txt/x", "root/docs/a.txt/x", "NotFound"},
      // Links that stay inside keep their own name in the result.
      {"in_dir", "root/in_dir", "root/in_dir"},
      {"in_dir/a.txt", "root/in_dir/a.txt", "root/in_dir/a.txt"},
      {"in_dir/new.txt", "root/in_dir/new.txt", "NotFound"},
      {"in_file_rel", "root/in_file_rel", "root/in_file_rel"},
      {"in_chain/a.txt", "root/in_chain/a.txt", "root/in_chain/a.txt"},
      // ".." is taken lexically, so it never walks through the link.
      {"out_dir/../docs/a.txt", "root/docs/a.txt", "root/docs/a.txt"},
      // Links that lead out, and everything beneath them.
      {"out_file", "PathEscape", "PathEscape"},
      {"out_file/x", "PathEscape", "PathEscape"},
      {"out_dir", "PathEscape", "PathEscape"},
      {"out_dir/x.txt", "PathEscape", "PathEscape"},
      {"out_dir/new.txt", "PathEscape", "PathEscape"},
      {"out_dir/new/deeper", "PathEscape", "PathEscape"},
      {"up", "PathEscape", "PathEscape"},
      {"up/Photos2", "PathEscape", "PathEscape"},
      // Out and back in: only where the path finally lands counts.
      {"up/Photos/docs", "root/up/Photos/docs", "root/up/Photos/docs"},
      {"top/etc", "PathEscape", "PathEscape"},
      // Photos2 begins with "Photos" but is a different folder.
      {"sibling", "PathEscape", "PathEscape"},
      {"sibling/y.txt", "PathEscape", "PathEscape"},
      {"sibling/new.txt", "PathEscape", "PathEscape"},
      {"sibling_rel", "PathEscape", "PathEscape"},
      // A dangling link would let a new file or folder be created wherever it
      // points, as the last component and as one further up alike.
      {"dangling", "PathEscape", "PathEscape"},
      {"dangling/x", "PathEscape", "PathEscape"},
      {"dangling/x/y", "PathEscape", "PathEscape"},
      {"docs/../dangling", "PathEscape", "PathEscape"},
      {"dangling_out", "PathEscape", "PathEscape"},
      {"dangling_out/new.txt", "PathEscape", "PathEscape"},
      {"loop", "PathEscape", "PathEscape"},
      {"loop/x", "PathEscape", "PathEscape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("relative \"" + c.relative + "\"");
    EXPECT_EQ(outcome(root_, resolve_in_share(root_, c.relative)), c.in_share);
    EXPECT_EQ(outcome(root_, resolve_existing_in_share(root_, c.relative)), c.existing);
  }
}

// Without its root a share has nothing to compare a path with, so the answer is PathEscape for
// every text here, including the empty one that names the root itself.
TEST_F(ResolveTest, SharedFolderThatIsGoneRefusesEverything) {
  const fs::path moved = temp_.path() / "moved";
  for (const bool delete_it : {true, false}) {
    SCOPED_TRACE(delete_it ? "deleted" : "moved away");
    // Both passes use the same path, which works because the first pass deletes the whole folder
    // before the second makes it again.
    const fs::path root = temp_.path() / "gone";
    make_dir(root / "docs");
    write_file(root / "docs" / "a.txt");
    if (delete_it) {
      fs::remove_all(root);
    } else {
      // The contents live on under another name, but the share must not follow them there.
      fs::rename(root, moved);
    }
    for (const std::string relative : {"", "/", ".", "docs", "docs/a.txt", "new.txt"}) {
      SCOPED_TRACE("relative \"" + relative + "\"");
      EXPECT_EQ(outcome(root, resolve_in_share(root, relative)), "PathEscape");
      EXPECT_EQ(outcome(root, resolve_existing_in_share(root, relative)), "PathEscape");
    }
  }
}

// Folders that another program makes and removes while paths beneath them
// are resolved are never mistaken for a way out of the share.
TEST_F(ResolveTest, FoldersComingAndGoingMeanwhileAreNoEscape) {
  // Not made by SetUp(), so only the thread below brings it into being.
  const fs::path busy = root_ / "busy";
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Makes and removes the folder as fast as it can. The results are ignored, since only the
    // changing state matters.
    while (!stop.load()) {
      ::mkdir(busy.c_str(), 0755);
      ::rmdir(busy.c_str());
    }
  });
  int escapes = 0;
  // Whether a change falls into the middle of a resolution is a matter of chance, so the call is
  // repeated many times.
  for (int i = 0; i < 20000; ++i) {
    // Counts every kind of error. The file may be missing at any time, but resolve_in_share()
    // accepts missing paths, so no error is due at all.
    if (!resolve_in_share(root_, "busy/new.txt")) ++escapes;
  }
  // The thread has to be stopped and joined before it goes out of scope, because destroying a
  // joinable std::thread ends the program.
  stop = true;
  churn.join();
  EXPECT_EQ(escapes, 0);
}

// ---------------------------------------------------------------------------
// Listing

std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> names;
  for (const FileEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// The pointer refers into the given list and is valid only while that list lives. A name that is
// absent gives nullptr.
const FileEntry* find_entry(const std::vector<FileEntry>& entries, std::string_view name) {
  const auto it = std::ranges::find(entries, name, &FileEntry::name);
  return it == entries.end() ? nullptr : &*it;
}

// Each row builds a fresh folder from a list of entries and states the full order in which they
// must be listed.
TEST(ListDirectoryTest, OrdersFoldersFirstThenByLowerCaseName) {
  enum class Make { File, Dir, LinkToDir };
  struct Made {
    std::string name;
    Make make;
  };
  struct Case {
    std::string what;
    std::vector<Made> made;
    std::vector<std::string> expected;
  };
  // Names are compared byte by byte once lower-cased. "A" folds to "a", which is a prefix of the
  // other two and comes first; "a.b" precedes "ab" because "." is 2E and "b" is 62. The link to a
  // folder sorts among the files, so a_link follows z_dir despite its name. Literals with hex
  // escapes are split before "b", which would otherwise be read as another hex digit.
  const Case cases[] = {
      {"folders first, case folded, bytes after ASCII",
       {{"b", Make::Dir},
        {"A.txt", Make::File},
        {"a2", Make::Dir},
        {"Zed.txt", Make::File},
        {"\xC3\xA4.txt", Make::File}},
       {"a2", "b", "A.txt", "Zed.txt", "\xC3\xA4.txt"}},
      {"a prefix comes first",
       {{"ab", Make::File}, {"a.b", Make::File}, {"A", Make::File}},
       {"A", "a.b", "ab"}},
      // Á lower-cases to á; compared unfolded, Ábd (C3 81) would come before ábc (C3 A1).
      {"non-ASCII letters are folded too",
       {{"\xC3\x81"
         "bd",
         Make::File},
        {"\xC3\xA1"
         "bc",
         Make::File}},
       {"\xC3\xA1"
        "bc",
        "\xC3\x81"
        "bd"}},
      {"hidden entries are listed",
       {{"a", Make::File}, {".hidden", Make::File}, {".config", Make::Dir}},
       {".config", ".hidden", "a"}},
      {"a link to a folder is not a folder",
       {{"z_dir", Make::Dir}, {"a_link", Make::LinkToDir}, {"b.txt", Make::File}},
       {"z_dir", "a_link", "b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const fs::path folder = temp.path() / "list";
    make_dir(folder);
    // Lies beside the listed folder and not in it, so the link has a real folder to point to
    // without adding an entry.
    make_dir(temp.path() / "elsewhere");
    for (const Made& m : c.made) {
      switch (m.make) {
        case Make::File:
          write_file(folder / m.name, "x");
          break;
        case Make::Dir:
          make_dir(folder / m.name);
          break;
        case Make::LinkToDir:
          make_link(temp.path() / "elsewhere", folder / m.name);
          break;
      }
    }
    const auto listed = list_directory(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    // Compares order and number as well, so an extra or missing entry fails too.
    EXPECT_THAT(names_of(*listed), ElementsAreArray(c.expected));
  }
}

TEST(ListDirectoryTest, NamesEqualWhenLowerCasedKeepTheFileSystemOrder) {
  // Enough names that only a stable sort keeps them in place: every case
  // variant of "abcde", plus folders and other files to sort around them.
  TempDir temp;
  const fs::path folder = temp.path();
  // Each of the five bits stands for one letter, which gives 2^5 = 32 names. Mask 5 has bits 0 and
  // 2 set and makes "AbCde".
  for (int mask = 0; mask < 32; ++mask) {
    std::string name = "abcde";
    for (int i = 0; i < 5; ++i) {
      if (mask & (1 << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
    }
    write_file(folder / name);
  }
  for (const char* other : {"zz", "aa", "m"}) write_file(folder / other);
  make_dir(folder / "dir");

  // The order in which the file system hands out the names is not known beforehand, so it is read
  // here. Nothing changes in the folder between this and the listing below.
  std::vector<std::string> reading_order;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The case variants are the only names of five letters.
    const std::string name = entry.path().filename().native();
    if (name.size() == 5) reading_order.push_back(name);
  }
  // On a file system that ignores case the variants would be one file, and the test would have
  // nothing to say.
  ASSERT_EQ(reading_order.size(), 32u);

  const auto listed = list_directory(folder);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // "aa" goes before the variants because its second letter is below "b"; "m" and "zz" go after
  // them. The folder leads as always.
  std::vector<std::string> expected = {"dir", "aa"};
  expected.insert(expected.end(), reading_order.begin(), reading_order.end());
  expected.insert(expected.end(), {"m", "zz"});
  EXPECT_THAT(names_of(*listed), ElementsAreArray(expected));
}

// Sizes and kinds must come from the entry itself: a link is not followed, and a folder does not
// count what lies in it.
TEST(ListDirectoryTest, ReadsEachEntrysOwnMetadata) {
  TempDir temp;
  const fs::path folder = temp.path() / "list";
  make_dir(folder / "sub");
  write_file(folder / "sub" / "inside.txt", "not counted");
  write_file(folder / "five.txt", "hello");
  write_file(folder / "empty.txt");
  // Kept as a string because its length is the size expected for the link, and it changes with the
  // temporary path.
  const std::string dir_target = (folder / "sub").native();
  const std::string file_target = "five.txt";
  make_link(dir_target, folder / "to_sub");
  make_link(file_target, folder / "to_five");

  const auto listed = list_directory(folder);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  struct Expected {
    std::string name;
    bool is_dir;
    std::uint64_t size;
  };
  // A link's size is that of the link itself: the length of its target text.
  const Expected expected[] = {
      {"sub", true, 0},
      {"five.txt", false, 5},
      {"empty.txt", false, 0},
      {"to_sub", false, dir_target.size()},
      {"to_five", false, file_target.size()},
  };
  // Entries are looked up by name below, so this count is what catches an extra one, such as
  // inside.txt from the subfolder.
  ASSERT_EQ(listed->size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const FileEntry* entry = find_entry(*listed, e.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->is_dir, e.is_dir);
    EXPECT_EQ(entry->size, e.size);
    EXPECT_TRUE(entry->modified.has_value());
  }
}

// A modification time in seconds and nanoseconds since the epoch, and the text expected for it. No
// value means that the entry is listed without a time.
struct TimeCase {
  std::int64_t seconds;
  long nanos;
  std::optional<std::string> expected;
};

// Sets each case's time on a file of its own (and on a folder and a link, whose
// times come from their own metadata too), lists, and compares.
void check_modified(const fs::path& folder, const std::vector<TimeCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string index = std::to_string(i);
    write_file(folder / ("file" + index));
    make_dir(folder / ("dir" + index));
    // The target does not exist, so the time can come only from the link itself.
    make_link("nowhere", folder / ("link" + index));
    for (const char* kind : {"file", "dir", "link"}) {
      // Runs after all three entries exist, and nothing is put into the folder afterwards, so the
      // time stays as set until the listing.
      set_mtime(folder / (kind + index), cases[i].seconds, cases[i].nanos);
    }
  }
  const auto listed = list_directory(folder);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const char* kind : {"file", "dir", "link"}) {
      const std::string name = kind + std::to_string(i);
      SCOPED_TRACE(name + " at " + std::to_string(cases[i].seconds) + "." + std::to_string(cases[i].nanos));
      const FileEntry* entry = find_entry(*listed, name);
      ASSERT_NE(entry, nullptr);
      // Compares two optionals, so an expected absence fails if any time was given.
      EXPECT_EQ(entry->modified, cases[i].expected);
    }
  }
}

TEST(ListDirectoryTest, WritesModificationTimesInUtc) {
  TempDir temp;
  // Fractions lose their trailing zeros, so 250'000'000 ns is written .25, while 1 ns needs all
  // nine digits. Nanoseconds count forward from the second even before the epoch: -1 s and
  // 500'000'000 ns make half a second before 1970, hence 23:59:59.5.
  check_modified(temp.path(), {
                                  {1709622489, 0, "2024-03-05T07:08:09Z"},
                                  {1709622489, 250'000'000, "2024-03-05T07:08:09.25Z"},
                                  {1709622489, 1, "2024-03-05T07:08:09.000000001Z"},
                                  {1709622489, 999'999'999, "2024-03-05T07:08:09.999999999Z"},
                                  {0, 0, "1970-01-01T00:00:00Z"},
                                  {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
                              });
}

TEST(ListDirectoryTest, ListsEntriesWhoseTimeHasNoRfc3339FormWithoutIt) {
  // Years beyond 0..9999 need a file system with wide times; tmpfs has them.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  TempDir temp("quillet-test", base);
  // Two pairs of neighbouring seconds, one on each side of the first and the last year that four
  // digits can express.
  const std::vector<TimeCase> cases = {
      {253402300800, 0, std::nullopt},  // 10000-01-01T00:00:00Z
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, std::nullopt},  // a second before year 0
  };
  const fs::path probe = temp.path() / "probe";
  write_file(probe);
  // Writes each time to a trial file and reads it back. If the file system stored another second,
  // the listing could not show the wanted one, and the test is skipped instead of failing.
  for (const TimeCase& c : cases) {
    set_mtime(probe, c.seconds, c.nanos);
    struct stat info {};
    ASSERT_EQ(::lstat(probe.c_str(), &info), 0);
    if (info.st_mtim.tv_sec != c.seconds) GTEST_SKIP() << "file system here clamps times to a narrower range";
  }
  fs::remove(probe);
  check_modified(temp.path(), cases);
}

// A name with invalid bytes must still be listed, with the replacement character EF BF BD in their
// place.
TEST(ListDirectoryTest, ListsNamesThatAreNotUtf8Lossily) {
  TempDir temp;
  struct Case {
    std::string on_disk;
    std::string listed;
  };
  // C3 opens a sequence of two bytes, but "(" cannot continue it, so only C3 is replaced and "("
  // stays. E2 82 is the start of a three-byte sequence that breaks off, and both bytes together
  // give one replacement.
  const Case cases[] = {
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"\xC3(x", "\xEF\xBF\xBD(x"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"fine-\xC3\xA4", "fine-\xC3\xA4"},
  };
  for (const Case& c : cases) write_file(temp.path() / c.on_disk);
  const auto listed = list_directory(temp.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.listed);
  // Order is left out here, as the sorting tests above cover it.
  EXPECT_THAT(names_of(*listed), ::testing::UnorderedElementsAreArray(expected));
}

// An empty folder is a success with no entries, distinct from the errors in the next test.
TEST(ListDirectoryTest, EmptyFolderGivesEmptyList) {
  TempDir temp;
  const auto listed = list_directory(temp.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(*listed, IsEmpty());
}

// A file, a missing name and a link to nowhere all fail with the kind Io, and the system's error
// code tells them apart.
TEST(ListDirectoryTest, WhatCannotBeListedIsAnIoError) {
  TempDir temp;
  write_file(temp.path() / "file.txt", "x");
  make_link(temp.path() / "nowhere", temp.path() / "dangling");
  struct Case {
    std::string name;
    std::errc code;
  };
  // The dangling link gives the same code as the missing name, because opening a folder follows
  // the link to a target that is not there.
  const Case cases[] = {
      {"file.txt", std::errc::not_a_directory},
      {"missing", std::errc::no_such_file_or_directory},
      {"dangling", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = list_directory(temp.path() / c.name);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(listed.error().code(), c.code);
    // The message must be the system's own text for the code, with no path or prefix added.
    EXPECT_EQ(listed.error().message(), std::make_error_code(c.code).message());
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
