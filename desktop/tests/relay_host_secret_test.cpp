// The host's secret towards relays: made once, kept for the user alone,
// the same at every read, and never replaced when the file holds anything
// else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "desktop/relay_host_secret.hpp"
#include "server/relay/host_key.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(RelayHostSecret, IsMadeOnceOwnerOnlyAndReadBackTheSame) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "settings";
  // Several attempts at once make one secret between them.
  std::vector<std::expected<server::relay::HostSecret, std::string>> made(4);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : made) threads.emplace_back([&] { slot = relay_host_secret(folder); });
  }
  for (const auto& secret : made) {
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_EQ(*secret, *made.front());
  }
  const auto file = folder / std::string(kRelayHostSecretFile);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT(test_support::read_file(file).value_or(""), MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_EQ(relay_host_secret(folder), *made.front());

  // What a relay sees: the same for the same relay, another for another.
  const auto& secret = *made.front();
  EXPECT_EQ(server::relay::relay_host_key(secret, "wss://relay.example.org/"),
            server::relay::relay_host_key(secret, "wss://relay.example.org"));
  EXPECT_NE(server::relay::relay_host_key(secret, "wss://relay.example.org"),
            server::relay::relay_host_key(secret, "wss://other.example.org"));
  EXPECT_THAT(server::relay::relay_host_key(secret, "wss://relay.example.org"),
              ::testing::Optional(MatchesRegex("[0-9a-f]{64}")));
}

TEST(RelayHostSecret, AFileThatHoldsNoSecretIsKeptAndReported) {
  test_support::TempDir dir;
  const auto file = dir.path() / std::string(kRelayHostSecretFile);
  test_support::write_file(file, "not a secret\n");
  const auto secret = relay_host_secret(dir.path());
  ASSERT_FALSE(secret.has_value());
  EXPECT_THAT(secret.error(), HasSubstr("holds no secret"));
  EXPECT_EQ(test_support::read_file(file), "not a secret\n");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
