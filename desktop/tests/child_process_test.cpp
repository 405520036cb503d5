// run_program: an argument vector, no shell of ours, nothing of this process
// but the three standard descriptors, and a time limit that ends the whole
// process group.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_descriptor.hpp"
#include "desktop/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;

ProgramOptions within(std::chrono::milliseconds timeout) {
  ProgramOptions options;
  options.timeout = timeout;
  return options;
}

TEST(RunProgramTest, CollectsOutputAndExitStatus) {
  const auto run = run_program({"sh", "-c", "printf 'a\\nb'; printf err >&2; exit 3"}, within(5s));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "a\nb");
  EXPECT_EQ(run->exit_status, 3);
}

TEST(RunProgramTest, PassesArgumentsAsTheyAre) {
  const auto run = run_program({"printf", "%s|", "a b", "$HOME", ";", "`x`"}, within(5s));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "a b|$HOME|;|`x`|");
}

TEST(RunProgramTest, AMissingProgramIsAnError) {
  const auto run = run_program({"quillet-no-such-program"}, within(5s));
  ASSERT_FALSE(run.has_value());
  EXPECT_THAT(run.error(), ::testing::StartsWith("cannot start quillet-no-such-program: "));
}

TEST(RunProgramTest, StdinIsEmptyAndOnlyTheStandardDescriptorsAreInherited) {
  core::FileDescriptor leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC on purpose
  ASSERT_TRUE(leaked);
  const std::string fd = std::to_string(leaked.get());
  const auto run =
      run_program({"sh", "-c", "cat; if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi"},
                  within(5s));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "closed\n");
}

TEST(RunProgramTest, EnvironmentEntriesReplaceThoseOfThisProcess) {
  ::setenv("QUILLET_RUN_TEST", "outer", 1);
  ProgramOptions options = within(5s);
  options.environment = {"QUILLET_RUN_TEST=inner", "LC_ALL=C"};
  const auto run = run_program({"sh", "-c", "printf '%s %s' \"$QUILLET_RUN_TEST\" \"$LC_ALL\""}, options);
  ::unsetenv("QUILLET_RUN_TEST");
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "inner C");
}

TEST(RunProgramTest, OutputBeyondTheLimitIsDropped) {
  ProgramOptions options = within(5s);
  options.output_limit = 1000;
  const auto run = run_program({"head", "-c", "100000", "/dev/zero"}, options);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_EQ(run->exit_status, 0);
}

// The program and what it started are killed when the limit passes, so a
// helper that hangs leaves nothing behind. What it started would end only
// two minutes later, and mark that it had: had the limit not ended the run,
// the run would succeed, and had it not killed them, the mark would be
// there once the run returned.
TEST(RunProgramTest, TheTimeLimitEndsTheWholeGroup) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto mark = dir.path() / "outlived";
  const auto run = run_program({"sh", "-c", "(sleep 120; echo outlived > '" + mark.string() + "') & echo $! > '" +
                                              pid_file.string() + "'; wait"},
                               within(300ms));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "sh timed out");
  EXPECT_FALSE(std::filesystem::exists(mark));
  const auto pid_text = test_support::read_file(pid_file);
  ASSERT_TRUE(pid_text.has_value());
  const pid_t sleeper = std::stoi(*pid_text);
  // Gone, or a zombie waiting for a parent that reaps it.
  EXPECT_TRUE(test_support::eventually([&] {
    const auto stat = test_support::read_file("/proc/" + std::to_string(sleeper) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  }));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
