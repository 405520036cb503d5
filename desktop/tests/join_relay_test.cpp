// The join client's commands through the real command table
// (tests/tools/command_fixture) against a host whose share is reached only
// through the relay service (quillet-relay) at its public URL: the same
// road as on the LAN, from the list to the downloaded bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "server/relay/relay_address.hpp"
#include "tests/support/command_fixture_process.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/recording_opener.hpp"
#include "tests/support/relay_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
namespace ts = quillet::test_support;
using namespace std::chrono_literals;

// Unwraps one answer of the fixture. A refusal is recorded as a failure with the whole answer
// printed, but the test runs on; an answer without a value gives null, so a caller that needs a
// key fails at its own at().
nlohmann::json value(const nlohmann::json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", nlohmann::json());
}

TEST(JoinThroughTheRelay, ListRequestApprovePollBrowseAndDownloadAtThePublicUrl) {
  ts::TempDir dir;
  auto relay = ts::RelayProcess::start(QUILLET_RELAY_BINARY, {}, dir.path());
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // The address exists only once the relay has started, and the variable has to be set before the
  // fixture process is made below, which is to find the relay through it.
  const ts::ScopedEnv relay_url(server::relay::kRelayUrlVariable, relay->relay_address());
  ts::DesktopHost host;  // settings, folders and the port; its own manager stays stopped
  const core::ShareConfig music = host.share("Music", core::ShareMode::Remote);
  const std::string song = ts::patterned(700'000);
  ts::write_file(music.path / "Live" / "song.mp3", song);
  // The commands run in the fixture's process, not on this object's manager, so the share reaches
  // them through the saved settings, which must be written before start_host.
  host.save(host.settings({music}));
  const ts::RecordingOpener opener(dir.path());
  ts::CommandFixtureProcess fixture(QUILLET_COMMAND_FIXTURE, dir.path());

  ASSERT_EQ(fixture.command("start_host", nlohmann::json::object()).at("ok"), true);
  std::string base;
  // start_host can answer before the relay has given the host its URL, so the status is asked
  // again until publicUrl is filled; base keeps the last value read.
  ASSERT_TRUE(ts::eventually([&] {
    const auto status = value(fixture.command("host_status", nlohmann::json::object()));
    base = status.value("publicUrl", std::string());
    return !base.empty();
  })) << relay->log();
  ASSERT_TRUE(base.starts_with(relay->public_base() + "/")) << base;

  // The base is given with a trailing slash here and without one in the calls below; both forms
  // must reach the host. The token is null because nothing has been paired yet.
  EXPECT_EQ(value(fixture.command("connect_list_shares", {{"base", base + "/"}})),
            nlohmann::json::parse(R"([{"id":")" + music.id + R"(","name":"Music","scope":"remote","token":null}])"));
  const auto request =
      value(fixture.command("connect_pair_request", {{"base", base}, {"share", music.id}, {"clientName", "Laptop"}}));
  // The same arguments are polled before and after the approval, so the token can only come from
  // the owner's decision between the two polls.
  const auto poll_args = nlohmann::json{{"base", base}, {"share", music.id}, {"requestId", request.at("requestId")}};
  EXPECT_EQ(value(fixture.command("connect_pair_poll", poll_args)).at("token"), nullptr);
  // The owner of the far host approves (here the same table's owner command).
  EXPECT_EQ(value(fixture.command("approve_pair", {{"code", request.at("code")}})), true);
  const auto approved = value(fixture.command("connect_pair_poll", poll_args));
  ASSERT_TRUE(approved.at("token").is_string()) << approved.dump();
  const std::string token = approved.at("token");

  // A local base that does not answer: the relay's is picked.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ts::free_port());
  EXPECT_EQ(value(fixture.command("join_pick_base", {{"localBase", dead}, {"relayBase", base}})), base);
  // The file lies one folder below the share's root, so its path in the list starts at the share
  // and not at the disk: /Live/song.mp3.
  const auto media = value(fixture.command("join_media", {{"base", base}, {"share", music.id}, {"token", token}}));
  ASSERT_EQ(media.size(), 1u) << media.dump();
  EXPECT_EQ(media[0].at("path"), "/Live/song.mp3");
  EXPECT_EQ(media[0].at("size"), song.size());

  const auto saved = value(fixture.command("connect_download", {{"base", base},
                                                                {"share", music.id},
                                                                {"token", token},
                                                                {"path", "/Live/song.mp3"},
                                                                {"filename", "song.mp3"}}));
  const fs::path downloads = host.home().root() / "home" / "Downloads";
  EXPECT_EQ(saved, (downloads / "song.mp3").string());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 700,000 bytes twice.
  EXPECT_TRUE(ts::read_file(downloads / "song.mp3") == song);

  EXPECT_EQ(value(fixture.command("stop_host", nlohmann::json::object())).at("running"), false);
  // End of input is the fixture's signal to exit, so it must come before the wait, which would
  // otherwise run through its 15 seconds. The relay is stopped last, once its client has gone.
  fixture.close_input();
  EXPECT_EQ(fixture.child().wait(15s), 0);
  const auto stopped = relay->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 0) << relay->log();
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
