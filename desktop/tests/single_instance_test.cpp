// One instance per user: the first launch holds the lock and listens, a
// later one hands its message over and stops; a socket file left by an
// instance that died does not stand in the way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <variant>

#include "desktop/single_instance.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
constexpr std::string_view kIdentifier = "app.test.instance";

// Accepts one connection on the first instance's socket and reads its message.
std::string receive_message(const PrimaryInstance& primary, std::size_t limit = 1024) {
  pollfd ready{primary.listener.get(), POLLIN, 0};
  if (::poll(&ready, 1, 5000) != 1) return "<no connection>";
  core::FileDescriptor connection(::accept4(primary.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) return "<accept failed>";
  LaunchMessageReader reader(limit);
  for (;;) {
    pollfd readable{connection.get(), POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) return "<timed out>";
    if (reader.read_available(connection.get())) return reader.message();
  }
}

TEST(SingleInstance, ALaterLaunchHandsItsMessageToTheFirst) {
  test_support::TempDir folder;
  auto first = claim_single_instance(folder.path(), kIdentifier, "unused", 1s);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto* primary = std::get_if<PrimaryInstance>(&*first);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->socket_path, folder.path() / "app.test.instance.sock");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "app.test.instance.lock"));
  // The listener must not leak into programs the instance starts.
  EXPECT_NE(::fcntl(primary->listener.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(primary->lock.get(), F_GETFD) & FD_CLOEXEC, 0);

  const std::string message = second_launch_message("/home/someone", {"--automation", "a|b"});
  EXPECT_EQ(message, "/home/someone|--automation|a|b");
  auto second = claim_single_instance(folder.path(), kIdentifier, message, 1s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(receive_message(*primary), message);
}

TEST(SingleInstance, TheLockIsFreeAgainOnceTheFirstEnds) {
  test_support::TempDir folder;
  {
    auto first = claim_single_instance(folder.path(), kIdentifier, "", 1s);
    ASSERT_TRUE(first.has_value() && std::holds_alternative<PrimaryInstance>(*first));
  }
  // The socket file stays behind, as after a crash; the next launch is first.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "app.test.instance.sock"));
  auto next = claim_single_instance(folder.path(), kIdentifier, "", 1s);
  ASSERT_TRUE(next.has_value()) << next.error();
  auto* primary = std::get_if<PrimaryInstance>(&*next);
  ASSERT_NE(primary, nullptr);
  auto later = claim_single_instance(folder.path(), kIdentifier, "again", 1s);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(receive_message(*primary), "again");
}

TEST(SingleInstance, AFirstInstanceThatCannotBeReachedIsAnError) {
  test_support::TempDir folder;
  auto first = claim_single_instance(folder.path(), kIdentifier, "", 1s);
  ASSERT_TRUE(first.has_value());
  // The lock is held, but nobody listens any more.
  std::get<PrimaryInstance>(*first).listener.reset();
  auto second = claim_single_instance(folder.path(), kIdentifier, "hello", 200ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("cannot reach the running instance"), std::string::npos) << second.error();
}

TEST(SingleInstance, AnUnusableFolderIsAnError) {
  test_support::TempDir folder;
  auto claimed = claim_single_instance(folder.path() / "missing", kIdentifier, "", 1s);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().find("cannot open"), std::string::npos) << claimed.error();
}

// A link standing at the lock's name is never opened through: the lock
// would be taken on (or create) whatever file it names.
TEST(SingleInstance, TheLockIsNeverTakenThroughALink) {
  test_support::TempDir folder;
  const std::filesystem::path elsewhere = folder.path() / "elsewhere";
  std::filesystem::create_symlink(elsewhere, folder.path() / (std::string(kIdentifier) + ".lock"));
  auto claimed = claim_single_instance(folder.path(), kIdentifier, "", 1s);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().find("cannot open"), std::string::npos) << claimed.error();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
}

TEST(LaunchMessageReader, ReadsUntilThePeerClosesOrTheLimit) {
  auto pair = [] {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    return std::pair{core::FileDescriptor(fds[0]), core::FileDescriptor(fds[1])};
  };
  {
    auto [reading, writing] = pair();
    ASSERT_EQ(::write(writing.get(), "0123456789", 10), 10);
    LaunchMessageReader reader(4);
    EXPECT_TRUE(reader.read_available(reading.get())) << "the limit ends the message";
    EXPECT_EQ(reader.message(), "0123");
  }
  {
    auto [reading, writing] = pair();
    ASSERT_EQ(::write(writing.get(), "/home|a", 7), 7);
    LaunchMessageReader reader(64);
    EXPECT_FALSE(reader.read_available(reading.get())) << "the peer has not closed yet";
    ASSERT_EQ(::write(writing.get(), "|b", 2), 2);
    writing.reset();
    EXPECT_TRUE(reader.read_available(reading.get()));
    EXPECT_EQ(reader.message(), "/home|a|b");
  }
}

TEST(SingleInstanceFolder, IsTheRuntimeFolderWhenItIsAbsolute) {
  const char* saved = ::getenv("XDG_RUNTIME_DIR");
  const std::string before = saved ? saved : "";
  test_support::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(single_instance_folder(), runtime.path());
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// A runtime folder that others may enter, or that is not the user's own
// folder, is passed over for the private folder of the cache, and left as
// it was.
TEST(SingleInstanceFolder, ARuntimeFolderOthersMayEnterIsPassedOver) {
  test_support::TempDir root;
  const std::filesystem::path open = root.path() / "open";
  std::filesystem::create_directory(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::filesystem::path private_folder = root.path() / "private";
  std::filesystem::create_directory(private_folder);
  ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
  const std::filesystem::path link = root.path() / "link";
  std::filesystem::create_directory_symlink(private_folder, link);
  const test_support::ScopedEnv cache{"XDG_CACHE_HOME", (root.path() / "cache").string()};
  const std::filesystem::path foreign = root.someone_elses_folder("foreign");
  for (const std::filesystem::path& runtime : {open, link, foreign}) {
    SCOPED_TRACE(runtime);
    const test_support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", runtime.string()};
    EXPECT_EQ(single_instance_folder(), root.path() / "cache" / "quillet" / "run");
  }
  struct stat status {};
  ASSERT_EQ(::stat(open.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
  const test_support::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", private_folder.string()};
  EXPECT_EQ(single_instance_folder(), private_folder);
}

// Without a runtime folder the lock, the socket and the tray's image go to
// a folder of the user's cache that only they can enter: never beside the
// settings.
TEST(SingleInstanceFolder, ElseAPrivateFolderOfTheCache) {
  test_support::TempDir root;
  const test_support::ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};
  const test_support::ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  {
    const test_support::ScopedEnv cache{"XDG_CACHE_HOME", (root.path() / "cache").string()};
    const auto folder = single_instance_folder();
    ASSERT_EQ(folder, root.path() / "cache" / "quillet" / "run");
    struct stat status {};
    ASSERT_EQ(::stat(folder->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // A folder left open by someone is closed again before use.
    ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
    EXPECT_EQ(single_instance_folder(), folder);
    ASSERT_EQ(::stat(folder->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
  }
  {
    const test_support::ScopedEnv no_cache{"XDG_CACHE_HOME", std::nullopt};
    const test_support::ScopedEnv home{"HOME", (root.path() / "home").string()};
    EXPECT_EQ(single_instance_folder(), root.path() / "home" / ".cache" / "quillet" / "run");
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "config"));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
