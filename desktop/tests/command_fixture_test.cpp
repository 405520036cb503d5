// tests/tools/command_fixture as the later tests use it: a subprocess fed one
// JSON line per call, answering one line per call, against real settings in
// its environment's configuration folder and a real running host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/command_fixture_process.hpp"
#include "tests/support/desktop_host.hpp"
#include "tests/support/file_contents.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The fixture built beside this test.
class FixtureProcess : public test_support::CommandFixtureProcess {
 public:
  FixtureProcess(const std::filesystem::path& dir, const std::vector<std::string>& options)
      : CommandFixtureProcess(QUILLET_COMMAND_FIXTURE, dir, options) {}
};

class CommandFixtureTest : public ::testing::Test {
 protected:
  test_support::DesktopHost host_;  // settings, folders and the port; its own manager stays stopped
  test_support::TempDir dir_;
};

TEST_F(CommandFixtureTest, AnswersHostStatusStartAndStopAgainstRealSettings) {
  host_.save(host_.settings({host_.share("Docs")}));
  const auto record = dir_.path() / "record";
  FixtureProcess fixture(dir_.path(), {"--dialogs", R"([{"kind":"ask","yes":true}])", "--record", record});

  const auto stopped = fixture.call(R"({"id":1,"cmd":"host_status"})");
  EXPECT_EQ(stopped.at("id"), 1);
  EXPECT_EQ(stopped.at("ok"), true);
  EXPECT_EQ(stopped.at("value").at("running"), false);
  EXPECT_EQ(stopped.at("value").at("hostName"), "Test Host");
  EXPECT_EQ(stopped.at("value").at("shares")[0].at("name"), "Docs");

  const auto started = fixture.call(R"({"id":2,"cmd":"start_host","args":{}})");
  EXPECT_EQ(started.at("id"), 2);
  EXPECT_EQ(started.at("value").at("running"), true);
  EXPECT_THAT(started.at("value").at("pin").get<std::string>(), MatchesRegex("[0-9]{6}"));
  EXPECT_TRUE(host_.serving());
  EXPECT_EQ(fixture.call(R"({"id":3,"cmd":"host_status"})").at("value").at("running"), true);

  const auto stop = fixture.call(R"({"id":"four","cmd":"stop_host"})");
  EXPECT_EQ(stop.at("id"), "four");
  EXPECT_EQ(stop.at("value").at("running"), false);
  EXPECT_EQ(stop.at("value").at("hostName"), "");
  EXPECT_TRUE(host_.refusing());

  EXPECT_EQ(fixture.call(R"({"id":5,"cmd":"open_url","args":{"url":"https://example.test/"}})").dump(),
            R"({"id":5,"ok":true,"value":null})");
  EXPECT_EQ(fixture.call(R"({"id":6,"shell":"dialog.ask","args":{"title":"Remove?","message":"Sure?"}})").dump(),
            R"({"id":6,"ok":true,"value":true})");
  EXPECT_EQ(fixture.call(R"({"id":7,"cmd":"Host_status"})").dump(),
            R"({"error":"unknown command `Host_status`","id":7,"ok":false})");
  const auto unreadable = fixture.call("not json");
  EXPECT_EQ(unreadable.at("id"), nullptr);
  EXPECT_EQ(unreadable.at("ok"), false);

  fixture.close_input();
  EXPECT_EQ(fixture.child().wait(15s), 0);
  EXPECT_EQ(test_support::read_file(record),
            "{\"kind\":\"open_uri\",\"detail\":\"https://example.test/\"}\n"
            "{\"kind\":\"dialog\",\"detail\":\"ask: Remove?\"}\n");
}

// The owner's commands are all in the fixture's table: each answers, with a
// value or an argument error, never "unknown command".
TEST_F(CommandFixtureTest, KnowsEveryOwnerCommand) {
  host_.save(host_.settings({host_.share("Docs")}));
  FixtureProcess fixture(dir_.path(), {});
  int id = 0;
  for (const char* command : {"list_shares", "missing_shares", "add_share", "remove_share", "set_share_scope",
                              "set_share_password", "set_host_name", "list_pending_pairs", "approve_pair",
                              "deny_pair", "list_devices", "list_activity", "share_stats", "list_dir",
                              "file_path", "read_text_file", "open_external", "share_qr", "pairing_qr"}) {
    const auto answer = fixture.call(
        nlohmann::json{{"id", ++id}, {"cmd", command}, {"args", nlohmann::json::object()}}.dump());
    EXPECT_EQ(answer.at("id"), id) << command;
    EXPECT_THAT(answer.value("error", ""), ::testing::Not(::testing::StartsWith("unknown command"))) << command;
  }
  EXPECT_EQ(fixture.call(R"({"id":0,"cmd":"list_shares"})").at("value").at(0).at("name"), "Docs");
  EXPECT_EQ(fixture.call(R"({"id":0,"cmd":"share_qr","args":{"shareId":"x"}})").at("error"), "host is not running");
}

// Wrong PINs from many addresses that lock every right PIN out are shown to
// the owner as one desktop notification per episode: guessing paced to the
// budget's window, round after round, is one episode, until the budget has
// stayed open for the quiet time. Each round is the budget's figure of
// wrong answers, then a refusal.
TEST_F(CommandFixtureTest, GuessingThatLocksThePinOutIsOneNotificationPerEpisode) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  const auto record = dir_.path() / "record";
  FixtureProcess fixture(dir_.path(), {"--record", record, "--manual-clock"});
  ASSERT_EQ(fixture.call(R"({"id":1,"cmd":"start_host"})").at("value").at("running"), true);
  ASSERT_TRUE(host_.serving());
  const std::string notification =
      R"({"kind":"notification","detail":"Zephlet\nSomeone is trying to guess this computer's PIN."})"
      "\n";
  int address = 2;
  const auto guess = [&] {
    const std::string from = "127.0.0." + std::to_string(address++);
    const std::string share = host_.url("/api/v1/shares/" + docs.id);
    const std::vector<std::string> json = {"--interface", from, "-X", "POST", "-H",
                                           "content-type: application/json", "--data-binary"};
    auto options = json;
    options.push_back("{}");
    const auto started = test_support::DesktopHost::fetch(share + "/pair/start", options);
    const auto id = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
    options = json;
    options.push_back(nlohmann::json{{"pairingId", id}, {"pin", "not-the-pin"}, {"clientName", "Guess"}}.dump());
    return test_support::DesktopHost::fetch(share + "/pair/confirm", options).status;
  };
  const auto advance = [&](std::chrono::milliseconds by) {
    const auto moved = fixture.call(nlohmann::json{{"id", 2}, {"fixture", "advance_clock"}, {"args", {{"ms", by.count()}}}}.dump());
    ASSERT_EQ(moved.at("ok"), true) << moved.dump();
  };
  const auto round = [&] {
    for (std::size_t i = 0; i < server::ServerState::kHostPinWrongGuesses; ++i) EXPECT_EQ(guess(), 401) << i;
    EXPECT_EQ(guess(), 429);
  };
  // A notice is posted to the main thread before its guess is answered: a
  // command the main thread answers afterwards finds it recorded.
  const auto told = [&] {
    EXPECT_EQ(fixture.call(R"({"id":3,"cmd":"host_status"})").at("value").at("running"), true);
    return test_support::read_file(record).value_or("");
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    round();
    EXPECT_EQ(told(), notification);
    advance(server::ServerState::kWrongPinWindow + 1s);
  }

  // Open for the whole quiet time: the next spending is a new episode.
  advance(server::ServerState::kPinGuessingQuiet);
  round();
  EXPECT_EQ(told(), notification + notification);
}

TEST_F(CommandFixtureTest, SigtermEndsAHostingFixtureWithZero) {
  host_.save(host_.settings({host_.share("Docs")}));
  FixtureProcess fixture(dir_.path(), {});
  EXPECT_EQ(fixture.call(R"({"id":1,"cmd":"start_host"})").at("value").at("running"), true);
  ASSERT_TRUE(host_.serving());
  fixture.child().signal(SIGTERM);
  EXPECT_EQ(fixture.child().wait(15s), 0);
  EXPECT_TRUE(host_.refusing());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
