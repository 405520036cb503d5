// A host started through the command table (command_fixture) with a remote
// share and QUILLET_RELAY_URL at the independent Node relay: host_status
// shows it reachable with its public URL, and a device pairs with the share
// by PIN and uses it through the tunnel with curl. And a relay service
// whose certificate comes from an authority of the owner's own, trusted as
// README.md says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/scoped_env.hpp"
#include "server/relay/relay_address.hpp"
#include "tests/support/command_fixture_process.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/relay_peer.hpp"
#include "tests/support/relay_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using test_support::DesktopHost;
using test_support::RelayPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asks host_status until `settled` holds of its answer; the last answer.
nlohmann::json status_when(test_support::CommandFixtureProcess& fixture,
                           const std::function<bool(const nlohmann::json&)>& settled) {
  nlohmann::json status;
  test_support::eventually([&] {
    status = fixture.call(R"({"id":2,"cmd":"host_status"})").at("value");
    return settled(status);
  });
  return status;
}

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
  const auto status =
      status_when(fixture, [&](const nlohmann::json& now) { return now.at("publicUrl") == peer->http_url(); });
  ASSERT_EQ(status.at("publicUrl"), peer->http_url()) << status.dump();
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

// The relay service run with TLS as relay/README.md starts it, on a
// certificate that a private authority signed, and a host started as
// README.md says: with SSL_CERT_FILE naming that authority it registers
// and is reached through the relay's https:// front; without it, it says
// that the certificate failed its check.
TEST(CommandFixtureRelayTest, ARelayCertifiedByAPrivateAuthorityIsTrustedThroughSslCertFile) {
  test_support::TempDir dir;
  const auto authority = test_support::make_test_certificates(dir.path());
  ASSERT_TRUE(authority) << authority.error();
  auto relay = test_support::RelayProcess::start(
      QUILLET_RELAY_BINARY,
      {"--tls-cert", authority->server_cert.string(), "--tls-key", authority->server_key.string()}, dir.path());
  ASSERT_TRUE(relay) << relay.error();
  ASSERT_THAT(relay->public_base(), StartsWith("https://127.0.0.1:"));
  test_support::ScopedEnv relay_url(server::relay::kRelayUrlVariable,
                                    "wss://127.0.0.1:" + std::to_string(relay->port()));

  struct Case {
    const char* name;
    std::optional<std::string> trusted;  // SSL_CERT_FILE
  };
  for (const Case& run : {Case{"the private authority's certificate", authority->ca_cert.string()},
                          Case{"the system's store alone", std::nullopt}}) {
    SCOPED_TRACE(run.name);
    test_support::ScopedEnv trust("SSL_CERT_FILE", run.trusted);
    test_support::TempDir work;
    DesktopHost host;
    const core::ShareConfig music = host.share("Music", core::ShareMode::Remote);
    host.save(host.settings({music}));
    test_support::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, work.path());
    ASSERT_EQ(fixture.call(R"({"id":1,"cmd":"start_host"})").at("ok"), true);
    // Registered, or the attempt's failure in the note.
    const auto settled = [](const nlohmann::json& now) {
      return !now.at("publicUrl").get<std::string>().empty() || now.at("remoteNote") != "Connecting\u2026";
    };
    const auto status = status_when(fixture, settled);
    ASSERT_TRUE(settled(status)) << status.dump();
    if (run.trusted) {
      const std::string base = status.at("publicUrl");
      EXPECT_THAT(base, StartsWith(relay->public_base() + "/h/"));
      const auto shares = DesktopHost::fetch(base + "/api/v1/shares", {"--cacert", *run.trusted});
      EXPECT_EQ(shares.status, 200) << shares.body;
      EXPECT_THAT(shares.body, HasSubstr("\"Music\""));
    } else {
      EXPECT_EQ(status.at("publicUrl"), "");
      EXPECT_THAT(status.at("remoteNote").get<std::string>(), HasSubstr("certificate verify failed"));
    }
    EXPECT_EQ(fixture.call(R"({"id":3,"cmd":"stop_host"})").at("value").at("running"), false);
    fixture.close_input();
    EXPECT_EQ(fixture.child().wait(15s), 0);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
