// A host started through the command table (command_fixture) with a remote
// share and QUILLET_RELAY_URL at the independent Node relay: host_status
// shows it reachable with its public URL, and a device pairs with the share
// by PIN and uses it through the tunnel with curl.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/scoped_env.hpp"
#include "server/relay/relay_address.hpp"
#include "tests/support/command_fixture_process.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::DesktopHost;
using test_support::RelayPeer;

TEST(CommandFixtureRelayTest, AStartedRemoteShareIsReachableAndUsedThroughTheRelay) {
  test_support::TempDir dir;
  auto peer = RelayPeer::start(std::nullopt, dir.path() / "peer.log");
  ASSERT_TRUE(peer) << peer.error();
  test_support::ScopedEnv relay(server::relay::kRelayUrlVariable, peer->ws_url());
  DesktopHost host;  // settings, folders and the port; its own manager stays stopped
  const core::ShareConfig music = host.share("Music", core::ShareMode::Remote);
  const std::string song = test_support::patterned(300'000);
  test_support::write_file(music.path / "song.mp3", song);
  host.save(host.settings({music}));
  test_support::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir.path());

  ASSERT_EQ(fixture.call(R"({"id":1,"cmd":"start_host"})").at("ok"), true);
  nlohmann::json status;
  const bool reachable = test_support::eventually([&] {
    status = fixture.call(R"({"id":2,"cmd":"host_status"})").at("value");
    return status.at("publicUrl") == peer->http_url();
  });
  ASSERT_TRUE(reachable) << status.dump();
  EXPECT_EQ(status.at("remoteNote"), "Reachable anywhere via the Quillet relay.");

  const std::string base = status.at("publicUrl");
  EXPECT_FALSE(DesktopHost::pair_list_and_download(base, music.id, status.at("pin"), "song.mp3", song).empty());

  // The page's reconnects leave the working tunnel alone.
  ASSERT_TRUE(peer->wait_for("upgrade"));  // the start's own
  const auto reconnected = fixture.call(R"({"id":3,"cmd":"reconnect_remote"})").at("value");
  EXPECT_EQ(reconnected.at("publicUrl"), base);
  EXPECT_EQ(reconnected.at("shares").at(0).at("devices"), nlohmann::json::array({"Phone"}));
  for (const auto& event : peer->drain(500ms)) EXPECT_NE(event.at("event"), "upgrade") << event.dump();

  EXPECT_EQ(fixture.call(R"({"id":4,"cmd":"stop_host"})").at("value").at("running"), false);
  const auto closed = peer->wait_for("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1006);
  fixture.close_input();
  EXPECT_EQ(fixture.child().wait(15s), 0);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
