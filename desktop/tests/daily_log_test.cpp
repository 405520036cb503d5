// The program's log: one file per UTC day, a writer that never makes a
// caller wait (lines are dropped when its queue is full), colours only on
// standard output, and the start event under the configuration folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/daily_log.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace chrono = std::chrono;
using test_support::read_file;

// sys_days counts whole days since the epoch in UTC, so the result does not depend on the time
// zone of the machine running the tests.
chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return chrono::sys_days{chrono::year{year} / month / day} + chrono::hours{hour} + chrono::minutes{minute} +
         chrono::seconds{second};
}

// The first and the last second of a day give the same name, and the new year changes every part
// of the date, with month and day padded to two digits.
TEST(DailyLogFileName, IsThePrefixAndTheUtcDate) {
  EXPECT_EQ(daily_log_file_name(utc(2026, 12, 14, 0, 0, 0)), "zephlet.log.2026-12-14");
  EXPECT_EQ(daily_log_file_name(utc(2026, 12, 14, 23, 59, 59)), "zephlet.log.2026-12-14");
  EXPECT_EQ(daily_log_file_name(utc(2027, 1, 1, 0, 0, 0)), "zephlet.log.2027-01-01");
}

// A clock the test sets; the writer reads it for every line.
struct SetClock {
  // Guards now, which the test sets while the writer may be reading it from its own thread.
  std::mutex mutex;
  chrono::system_clock::time_point now;
  // The returned callable keeps a pointer to this object, so the SetClock must outlive the writer.
  // In the test it is declared first and so destroyed last.
  DailyLogWriter::Clock clock() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
  void set(chrono::system_clock::time_point at) {
    std::lock_guard lock(mutex);
    now = at;
  }
};

TEST(DailyLogWriter, ALineAfterMidnightGoesToTheNextDaysFile) {
  test_support::TempDir folder;
  SetClock clock;
  clock.set(utc(2026, 12, 14, 23, 59, 59));
  {
    DailyLogWriter writer(folder.path(), clock.clock());
    ASSERT_TRUE(writer.push("before midnight"));
    // The date is taken when a line is written, not when it is pushed. Without this flush the
    // first line could still be queued when the clock moves on, and would land in the file of the
    // 15th.
    writer.flush();
    clock.set(utc(2026, 12, 15, 0, 0, 0));
    ASSERT_TRUE(writer.push("after midnight"));
    ASSERT_TRUE(writer.push("still the 15th"));
  }  // the destructor writes what is queued
  EXPECT_EQ(read_file(folder.path() / "zephlet.log.2026-12-14"), "before midnight\n");
  EXPECT_EQ(read_file(folder.path() / "zephlet.log.2026-12-15"), "after midnight\nstill the 15th\n");
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "zephlet.log.2026-12-15").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone. The file checked is the one the writer opened itself after the date changed.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DailyLogWriter, AppendsToTheFileOfTheDay) {
  test_support::TempDir folder;
  test_support::write_file(folder.path() / "zephlet.log.2026-12-14", "earlier run\n");
  {
    DailyLogWriter writer(folder.path(), [] { return utc(2026, 12, 14, 12, 0, 0); });
    // The closing brace below destroys the writer, which writes the queued line before the file is
    // read.
    writer.push("this run");
  }
  EXPECT_EQ(read_file(folder.path() / "zephlet.log.2026-12-14"), "earlier run\nthis run\n");
}

TEST(DailyLogWriter, DropsLinesWhileItsQueueIsFullAndNeverWaits) {
  test_support::TempDir folder;
  // The clock holds the writer thread on its first line until released, so
  // the queue fills while it is busy.
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool released = false;
  auto clock = [&] {
    // A unique_lock is needed because wait gives up the mutex while it sleeps. If it stayed held,
    // the test could not take it to set released.
    std::unique_lock lock(mutex);
    writing = true;
    changed.notify_all();
    // released is never reset, so the clock calls for later lines pass straight through.
    changed.wait(lock, [&] { return released; });
    return utc(2026, 12, 14, 12, 0, 0);
  };
  {
    DailyLogWriter writer(folder.path(), clock, 2);
    ASSERT_TRUE(writer.push("line 1"));
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return writing; });
    }
    EXPECT_TRUE(writer.push("line 2"));
    EXPECT_TRUE(writer.push("line 3"));
    EXPECT_FALSE(writer.push("line 4"));
    {
      // Setting the flag under the mutex keeps the change from falling between the writer's check
      // of it and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    writer.flush();
    EXPECT_TRUE(writer.push("line 5"));
  }
  EXPECT_EQ(read_file(folder.path() / "zephlet.log.2026-12-14"), "line 1\nline 2\nline 3\nline 5\n");
}

TEST(DailyLogWriter, UsesTheFolderOnceItExists) {
  test_support::TempDir base;
  const auto folder = base.path() / "logs";
  {
    DailyLogWriter writer(folder, [] { return utc(2026, 12, 14, 12, 0, 0); });
    writer.push("lost: no folder yet");
    // The flush makes the writer try the line while the folder is still missing. Without it the
    // line could wait in the queue until the folder exists and be kept.
    writer.flush();
    std::filesystem::create_directory(folder);
    writer.push("kept");
  }
  EXPECT_EQ(read_file(folder / "zephlet.log.2026-12-14"), "kept\n");
}

TEST(LogLines, OnlyStandardOutputCarriesColours) {
  // Both lines are made from this one event, so they share its time and can be compared as text.
  const core::log::Event event{{}, core::log::Level::Warn, "quillet_desktop_lib", "careful", {{"what", "x"}}};
  const std::string plain = core::log::format_line(event);
  const std::string coloured = coloured_line(event);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << coloured;
  // Apart from the codes the two lines are the same.
  std::string stripped = coloured;
  // Only the first occurrence of each code is erased, so a second coloured part in the line would
  // make the comparison below fail.
  for (const std::string_view code : {"\x1b[33m", "\x1b[0m"}) stripped.erase(stripped.find(code), code.size());
  EXPECT_EQ(stripped, plain);
}

TEST(LogLines, NoColorSetToAnythingTurnsColoursOff) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(stdout_colours_wanted());
  ::setenv("NO_COLOR", "", 1);
  // An empty value leaves colours on, just as an unset variable does.
  EXPECT_TRUE(stdout_colours_wanted());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(stdout_colours_wanted());
  if (before) {
    ::setenv("NO_COLOR", before->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(InstallLogging, WritesTheStartEventFirstIntoThePrivateLogsFolder) {
  test_support::ConfigHome home;
  const auto folder = home.config_db().parent_path() / "logs";
  {
    // The guard lives only in this block, so logging has ended before the file is read.
    auto guard = install_logging();
    ASSERT_TRUE(guard.has_value());
    core::log::debug("quillet_desktop_lib", "a debug event of the desktop");
    core::log::debug("quillet_core", "a debug event the default filter drops");
    guard->writer->flush();
  }
  const auto file = folder / daily_log_file_name(chrono::system_clock::now());
  const auto text = read_file(file);
  ASSERT_TRUE(text.has_value()) << file;
  const std::string first_line = text->substr(0, text->find('\n'));
  EXPECT_NE(first_line.find("INFO quillet_desktop_lib: Zephlet starting"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find("version=0.1.0"), std::string::npos) << first_line;
  EXPECT_NE(text->find("a debug event of the desktop"), std::string::npos);
  EXPECT_EQ(text->find("the default filter drops"), std::string::npos);
  EXPECT_EQ(text->find('\x1b'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The filter of QUILLET_LOG as given, or the default one when it is unset
// or does not parse: each case names which of the same events reach the day
// file.
TEST(InstallLogging, TheFilterOfQuilletLogOrTheDefault) {
  // Each event differs from the others in level or target, so the messages found in the file show
  // what a filter let through.
  struct Emitted {
    core::log::Level level;
    std::string_view target;
    std::string_view message;
  };
  using enum core::log::Level;
  const std::vector<Emitted> events{
      {Debug, "quillet_desktop_lib", "desktop debug"},
      {Debug, "quillet_server::handlers", "server debug"},
      {Trace, "quillet_server", "server trace"},
      {Debug, "quillet_core", "core debug"},
      {Info, "quillet_core", "core info"},
      {Warn, "quillet_core::mdns", "core warn"},
  };
  // No value means the variable is unset. shown must follow the order of events, because the
  // result is collected in that order.
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string_view> shown;
    bool start_shown;
  };
  // The default lets debug through for the desktop and the server but only info and above for the
  // core, so "server trace" and "core debug" are missing.
  const std::vector<std::string_view> by_default{"desktop debug", "server debug", "core info", "core warn"};
  // The start event is an INFO line of quillet_desktop_lib, so "warn" hides it, and so does
  // "quillet_core=debug", which enables no other target. In the last case the more specific
  // quillet_core::mdns=off wins over the plain info, which leaves "core info" alone.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, by_default, true},
           {"=this [does not parse", by_default, true},
           {"debug", {"desktop debug", "server debug", "core debug", "core info", "core warn"}, true},
           {"warn", {"core warn"}, false},
           {"quillet_core=debug", {"core debug", "core info", "core warn"}, false},
           {"info,quillet_server=warn,quillet_core::mdns=off", {"core info"}, true},
       }) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const test_support::ScopedEnv filter("QUILLET_LOG", c.value);
    // A new configuration home for each case keeps the lines of one case out of the file of the
    // next.
    test_support::ConfigHome home;
    {
      auto guard = install_logging();
      ASSERT_TRUE(guard.has_value());
      for (const auto& event : events) core::log::write(event.level, event.target, event.message);
      guard->writer->flush();
    }
    const auto text = read_file(home.config_db().parent_path() / "logs" / daily_log_file_name(chrono::system_clock::now()));
    std::vector<std::string_view> shown;
    for (const auto& event : events) {
      // The search includes the target, so a message logged under another target would not count.
      // A missing file counts as showing nothing.
      if (text && text->find(std::string(event.target) + ": " + std::string(event.message)) != std::string::npos) {
        shown.push_back(event.message);
      }
    }
    EXPECT_EQ(shown, c.shown) << text.value_or("(no file)");
    EXPECT_EQ(text && text->find("Zephlet starting") != std::string::npos, c.start_shown);
  }
}

TEST(InstallLogging, WithoutAConfigurationFolderNothingIsInstalled) {
  test_support::ConfigHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is nothing to derive the configuration folder from. The answer
  // is an empty optional, and no folder is made as a side effect.
  EXPECT_FALSE(install_logging().has_value());
  EXPECT_FALSE(std::filesystem::exists(home.root() / "config"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
