/*
 * Tests how a download is named, saved and shown to the user. The naming tests call their
 * functions directly, while the Downloads fixture fetches from a host process it starts and stops
 * around each test. FakeHost stands in where a test needs a redirect or a body that breaks off.
 * The Reveal fixture puts its own opener on PATH, so a test can tell whether the folder or the
 * file manager was used.
 */
#include "desktop/join/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/join/host_access.hpp"
#include "desktop/join/reveal.hpp"
#include "desktop/join/texts.hpp"
#include "tests/support/fake_host.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/curl.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/narrowed_creation_mask.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop::join {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace ts = quillet::test_support;
using test_support::FakeHost;

// A folder that cannot be read gives an empty list instead of an exception. Names are sorted
// because directory iteration has no fixed order.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& path) { ts::write_file(path, "x"); }

// A file that is missing or cannot be read gives "", which lets a test poll for a file before it
// exists.
std::string contents(const fs::path& path) { return ts::read_file(path).value_or(""); }

TEST(DownloadNames, CleanFileName) {
  // Both kinds of slash separate folders and only the last part counts, trimmed of Unicode spaces
  // too. A part that ends up empty, "." or ".." becomes "download". The null case passes its
  // length, 8, because a plain literal would end at the null.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"folder/sub\\photo.jpg  ", "photo.jpg"},
      {"photos/", "download"},
      {"   ", "download"},
      {"", "download"},
      {"..", "download"},
      {"a/.", "download"},
      {"\u00a0 notes.txt \u2003", "notes.txt"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"C:notes.txt", "C:notes.txt"},  // a plain name here: no drive letters
      {"..\\..\\etc\\passwd", "passwd"},
  };
  for (const auto& [requested, expected] : cases) EXPECT_EQ(clean_file_name(requested), expected) << requested;
}

TEST(DownloadNames, FreeDownloadName) {
  ts::TempDir dir;
  const fs::path folder = dir.path();
  EXPECT_EQ(free_download_name(folder, "photo.jpg"), folder / "photo.jpg");
  // With "photo.jpg" and "photo (1).jpg" both taken, the next free number is 2.
  for (const char* name : {"photo.jpg", "photo (1).jpg", "notes", "archive.tar.gz", ".env"}) touch(folder / name);
  EXPECT_EQ(free_download_name(folder, "photo.jpg"), folder / "photo (2).jpg");
  EXPECT_EQ(free_download_name(folder, "notes"), folder / "notes (1)");
  // The number goes before the last extension only.
  EXPECT_EQ(free_download_name(folder, "archive.tar.gz"), folder / "archive.tar (1).gz");
  // The leading dot counts as the start of the extension, so the part before the number is empty.
  EXPECT_EQ(free_download_name(folder, ".env"), folder / " (1).env");
  // A dangling link takes its name too.
  fs::create_symlink(folder / "nowhere", folder / "link.txt");
  EXPECT_EQ(free_download_name(folder, "link.txt"), folder / "link (1).txt");
  touch(folder / "full");
  // Together with the plain name this takes 1000 names; the search gives up after 999 and does not
  // try 1000.
  for (int n = 1; n <= 999; ++n) touch(folder / ("full (" + std::to_string(n) + ")"));
  EXPECT_EQ(free_download_name(folder, "full"), std::nullopt);
}

// Downloads from a real host into a temporary home.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    share_dir_ = home_.root() / "share";
    // The space here and the accents in the file name make the requested path need
    // percent-encoding.
    fs::create_directories(share_dir_ / "Trip 2024");
    ts::write_file(share_dir_ / "Trip 2024" / "été.bin", ts::patterned(300000));
    ts::FixtureOptions options;
    options.pairing_required = false;
    options.shares = {{"Share", share_dir_, "local", false, std::nullopt, std::nullopt}};
    auto started = ts::ServeFixtureProcess::start(QUILLET_SERVE_FIXTURE, options, home_.root());
    ASSERT_TRUE(started.has_value()) << started.error();
    host_.emplace(std::move(*started));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, and then there may be no
    // host to stop.
    if (host_) {
      // A stop that fails gives -1, so it fails the test just as a non-zero exit does.
      EXPECT_EQ(host_->stop().value_or(-1), 0) << host_->log();
    }
  }

  fs::path downloads() const { return home_.root() / "home" / "Downloads"; }
  // An empty base means the fixture's own host; the share and the file are the same in every call.
  std::expected<std::string, std::string> download(const std::string& filename, const std::string& base = {}) {
    return download_file(base.empty() ? host_->url("/") : base, host_->shares()[0].id, "", "/Trip 2024/été.bin",
                         filename, [this](const fs::path& path) {
                           // The test with two downloads at once can run this on two threads.
                           std::lock_guard lock(mutex_);
                           revealed_.push_back(path);
                         });
  }

  // Declared before host_, so it is destroyed after it and the host never outlives the home it was
  // started with.
  ts::ConfigHome home_;
  fs::path share_dir_;
  std::optional<ts::ServeFixtureProcess> host_;
  std::mutex mutex_;
  std::vector<fs::path> revealed_;
};

TEST_F(Downloads, SavesTheExactBytesAndShowsTheFile) {
  ASSERT_FALSE(fs::exists(downloads()));
  // The folder part and the trailing space must both be gone from the saved name.
  const auto saved = download("sub/été.bin ");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (downloads() / "été.bin").string());
  EXPECT_EQ(contents(*saved), contents(share_dir_ / "Trip 2024" / "été.bin"));
  EXPECT_EQ(revealed_, std::vector<fs::path>{downloads() / "été.bin"});
  // Exactly one entry also shows that no partial file stayed behind.
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{"été.bin"});
}

// Under the window's narrowed mask a download, and the Downloads folder it
// makes, are the user's like any file they save: the modes their own mask
// gives.
TEST_F(Downloads, ADownloadTakesTheModeTheUsersMaskGivesUnderANarrowedOne) {
  struct Case {
    mode_t starting;
    mode_t file;
    mode_t folder;
  };
  // A file starts from 0666 and a folder from 0777: under 027 that leaves 0640 and 0750.
  for (const Case& c : {Case{022, 0644, 0755}, Case{027, 0640, 0750}, Case{077, 0600, 0700}}) {
    SCOPED_TRACE(c.starting);
    // A folder left from the previous round would keep the mode that round gave it.
    fs::remove_all(downloads());
    std::expected<std::string, std::string> saved = std::unexpected(std::string());
    {
      // Lives only for the download, so the checks below run without it.
      const ts::NarrowedCreationMask mask(c.starting);
      saved = download("trip.bin");
    }
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(ts::mode_of(saved->c_str()), c.file);
    EXPECT_EQ(ts::mode_of(downloads().c_str()), c.folder);
  }
}

TEST_F(Downloads, TwoDownloadsOfOneNameGiveTwoFiles) {
  auto first = std::async(std::launch::async, [&] { return download("same.bin"); });
  auto second = std::async(std::launch::async, [&] { return download("same.bin"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);
  // Which download gets the plain name is left open, so only the set of names is checked. A space
  // sorts before a dot, which puts "same (1).bin" first.
  EXPECT_EQ(entries(downloads()), (std::vector<std::string>{"same (1).bin", "same.bin"}));
  EXPECT_EQ(contents(*a), contents(*b));
}

TEST_F(Downloads, NeverReplacesAFile) {
  fs::create_directories(downloads());
  ts::write_file(downloads() / "keep.bin", "mine");
  const auto saved = download("keep.bin");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (downloads() / "keep (1).bin").string());
  EXPECT_EQ(contents(downloads() / "keep.bin"), "mine");
}

TEST_F(Downloads, StatusAndReachFailuresWriteNothing) {
  const auto missing =
      download_file(host_->url(""), host_->shares()[0].id, "", "/nope.bin", "nope.bin", [](const fs::path&) {});
  EXPECT_EQ(missing.error(), "Couldn't download this file (404 Not Found).");
  // A port that was just free has no listener, so the connection is refused and no status arrives.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_port());
  EXPECT_EQ(download("x.bin", dead).error(), kReachToDownload);
  // Even the folder is absent, so it must not be made before a usable answer has come.
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(Downloads, ARedirectIsNotFollowedAndWritesNothing) {
  FakeHost elsewhere({"answer", "200", "the body of another place"});
  FakeHost host({"redirect", "302", elsewhere.base() + "/file"});
  EXPECT_EQ(download_file(host.base(), "s", "t", "/a", "a.bin", [](const fs::path&) {}).error(),
            "Couldn't download this file (302 Found).");
  // The status text alone would not show that the second host was left alone.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(Downloads, ABodyThatBreaksOffLeavesNothing) {
  FakeHost cut({"cut", "200", std::string(5000, 'z')});
  const auto saved = download_file(cut.base(), "s", "t", "/a", "broken.bin", [](const fs::path&) {});
  ASSERT_FALSE(saved.has_value());
  // The head did arrive with 200, so the error must not claim that the host could not be reached.
  EXPECT_NE(saved.error(), kReachToDownload);
  // This holds whether the folder was made and left empty or never made.
  EXPECT_TRUE(entries(downloads()).empty()) << ::testing::PrintToString(entries(downloads()));
}

TEST_F(Downloads, WithoutAHomeNothingIsWritten) {
  std::expected<std::string, std::string> saved;
  {
    // Both variables are removed, so neither can supply a home; they come back at the end of the
    // block.
    const ts::ScopedEnv no_home("HOME", std::nullopt);
    const ts::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    saved = download("x.bin");
  }
  EXPECT_EQ(saved.error(), kNoHomeFolder);
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(Downloads, ADownloadsFolderThatCannotBeMadeIsTheSystemsText) {
  ts::write_file(downloads(), "a file where the folder should be");
  const auto saved = download("x.bin");
  ASSERT_FALSE(saved.has_value());
  // The text depends on which system call meets the file first, so both are accepted.
  EXPECT_THAT(saved.error(), ::testing::AnyOf("File exists", "Not a directory"));
  EXPECT_EQ(ts::read_file(downloads()), "a file where the folder should be");
  EXPECT_TRUE(revealed_.empty());
}

// Showing the saved file, with an xdg-open of the test's first on PATH that
// records its arguments.
class Reveal : public ::testing::Test {
 protected:
  // dir_ must be declared before path_, whose value is built from it. The old PATH stays behind
  // the new entry so that other programs are still found.
  Reveal() : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    file_ = dir_.path() / "Downloads" / "a file.txt";
    touch(file_);
    // The script writes each argument on a line of its own.
    ts::write_file(dir_.path() / "bin" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / "opened").string() + "'\n");
    fs::permissions(dir_.path() / "bin" / "xdg-open", fs::perms::owner_all);
  }
  std::string opened() const { return contents(dir_.path() / "opened"); }

  ts::TempDir dir_;
  ts::ScopedEnv path_;
  // Set by each test, since one needs the variable absent and the other an address known only once
  // its daemon runs.
  std::optional<ts::ScopedEnv> bus_;
  fs::path file_;
};

TEST_F(Reveal, WithoutASessionBusTheFolderIsOpened) {
  bus_.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  reveal_in_file_manager(file_);
  // The opener is not waited for, so its record is polled. One line with the folder shows that it
  // got a single argument, and not the file.
  EXPECT_TRUE(ts::eventually([&] { return opened() == file_.parent_path().string() + "\n"; }))
      << opened();
}

TEST_F(Reveal, TheFileManagerOnTheSessionBusShowsTheFile) {
  // The daemon stays in the foreground as the test's child and prints its address to standard
  // output, where it is read below.
  auto daemon = ts::ChildProcess::spawn(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  const auto address = daemon->read_line(std::chrono::seconds(10));
  ASSERT_TRUE(address.has_value()) << address.error();
  bus_.emplace("DBUS_SESSION_BUS_ADDRESS", *address);

  // A bus without a file manager: the folder is opened instead.
  reveal_in_file_manager(file_);
  // Waiting here also keeps a late write by this opener from bringing the record back after it is
  // removed below.
  EXPECT_TRUE(ts::eventually([&] { return !opened().empty(); })) << "xdg-open was not run";

  auto manager = ts::ChildProcess::spawn(
      {"/usr/bin/python3", std::string(QUILLET_JOIN_TEST_DIR) + "/file_manager_service.py"});
  ASSERT_TRUE(manager.has_value()) << manager.error();
  // Without this wait the call could come before the service is on the bus and fall back to the
  // folder.
  ASSERT_EQ(manager->read_line(std::chrono::seconds(10)).value_or(""), "ready");
  fs::remove(dir_.path() / "opened");
  reveal_in_file_manager(file_);
  const auto call = manager->read_line(std::chrono::seconds(10));
  ASSERT_TRUE(call.has_value()) << call.error();
  // The file name's space must arrive as %20, since the call carries URIs and not paths.
  EXPECT_EQ(nlohmann::json::parse(*call),
            (nlohmann::json{{"uris", {"file://" + dir_.path().string() + "/Downloads/a%20file.txt"}}, {"startup", ""}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "opened"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::join
