// tests/tools/command_fixture as the later tests use it: a subprocess fed one
// JSON line per call, answering one line per call, against real settings in
// its environment's configuration folder and a real running host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A fixture hosting the share `docs` on a manual clock, and the guessing at
// its PIN: wrong PINs from a new loopback address each, in rounds of the
// budget's figure of wrong answers, then a refusal.
class PinGuessing {
 public:
  PinGuessing(test_support::DesktopHost& host, const std::filesystem::path& dir, core::ShareConfig docs)
      : host_(host), record_(dir / "record"), docs_(std::move(docs)), fixture_(dir, {"--record", record_, "--manual-clock"}) {
    EXPECT_EQ(fixture_.call(R"({"id":1,"cmd":"start_host"})").at("value").at("running"), true);
    EXPECT_TRUE(host_.serving());
  }

  static constexpr const char* kNotification =
      R"({"kind":"notification","detail":"Zephlet\nSomeone is trying to guess this computer's PIN."})"
      "\n";

  int guess() {
    const std::string from = "127.0.0." + std::to_string(address_++);
    const std::string share = host_.url("/api/v1/shares/" + docs_.id);
    const std::vector<std::string> json = {"--interface", from, "-X", "POST", "-H",
                                           "content-type: application/json", "--data-binary"};
    auto options = json;
    options.push_back("{}");
    const auto started = test_support::DesktopHost::fetch(share + "/pair/start", options);
    const auto id = nlohmann::json::parse(started.body, nullptr, false).value("pairingId", "");
    options = json;
    options.push_back(nlohmann::json{{"pairingId", id}, {"pin", "not-the-pin"}, {"clientName", "Guess"}}.dump());
    return test_support::DesktopHost::fetch(share + "/pair/confirm", options).status;
  }
  void round() {
    for (std::size_t i = 0; i < server::ServerState::kHostPinWrongGuesses; ++i) EXPECT_EQ(guess(), 401) << i;
    EXPECT_EQ(guess(), 429);
  }
  void advance(std::chrono::milliseconds by) {
    const auto moved =
        fixture_.call(nlohmann::json{{"id", 2}, {"fixture", "advance_clock"}, {"args", {{"ms", by.count()}}}}.dump());
    EXPECT_EQ(moved.at("ok"), true) << moved.dump();
  }
  // A notice is posted to the main thread before its guess is answered: a
  // command the main thread answers afterwards finds it recorded.
  std::string told() {
    EXPECT_EQ(fixture_.call(R"({"id":3,"cmd":"host_status"})").at("value").at("running"), true);
    return test_support::read_file(record_).value_or("");
  }
  FixtureProcess& fixture() { return fixture_; }

 private:
  test_support::DesktopHost& host_;
  const std::filesystem::path record_;
  const core::ShareConfig docs_;
  FixtureProcess fixture_;
  int address_ = 2;
};

// Wrong PINs from many addresses that lock every right PIN out are shown to
// the owner as one desktop notification per episode: guessing paced to the
// budget's window, round after round, is one episode, until the budget has
// stayed open for the quiet time.
TEST_F(CommandFixtureTest, GuessingThatLocksThePinOutIsOneNotificationPerEpisode) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  PinGuessing guessing(host_, dir_.path(), docs);
  const std::string notification = PinGuessing::kNotification;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    guessing.round();
    EXPECT_EQ(guessing.told(), notification);
    guessing.advance(server::ServerState::kWrongPinWindow + 1s);
  }

  // Open for the whole quiet time: the next spending is a new episode.
  guessing.advance(server::ServerState::kPinGuessingQuiet);
  guessing.round();
  EXPECT_EQ(guessing.told(), notification + notification);
}

// Guessing that goes on while the host restarts is still one episode:
// every settings change and every stop and start makes a new run, with a
// new PIN and a fresh budget, and none of them tells the owner again.
TEST_F(CommandFixtureTest, GuessingAcrossRestartsIsOneNotificationPerEpisode) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  PinGuessing guessing(host_, dir_.path(), docs);
  FixtureProcess& fixture = guessing.fixture();
  const std::string notification = PinGuessing::kNotification;
  // The restarts between rounds: each leaves a new run serving.
  const auto stop_and_start = [&] {
    EXPECT_EQ(fixture.call(R"({"id":4,"cmd":"stop_host"})").at("value").at("running"), false);
    EXPECT_EQ(fixture.call(R"({"id":5,"cmd":"start_host"})").at("value").at("running"), true);
  };
  int renames = 0;
  const auto rename = [&] {
    const std::string name = "Renamed " + std::to_string(++renames);
    EXPECT_EQ(fixture.command("set_host_name", {{"name", name}}).at("ok"), true);
    // The restart runs in the background: the new run names itself.
    EXPECT_TRUE(test_support::eventually([&] {
      const auto status = fixture.call(R"({"id":6,"cmd":"host_status"})").at("value");
      return status.at("running") == true && status.at("hostName") == name;
    }));
  };
  const std::vector<std::pair<const char*, std::function<void()>>> restarts = {
      {"a stop and a start", stop_and_start}, {"a settings change", rename},
      {"a stop and a start", stop_and_start}, {"a settings change", rename}};
  guessing.round();
  EXPECT_EQ(guessing.told(), notification);
  for (const auto& [restart, make] : restarts) {
    SCOPED_TRACE(restart);
    guessing.advance(server::ServerState::kWrongPinWindow + 1s);
    make();
    ASSERT_TRUE(host_.serving());
    guessing.round();
    EXPECT_EQ(guessing.told(), notification);
  }

  // Open for the whole quiet time, across one more restart: a new episode.
  guessing.advance(server::ServerState::kPinGuessingQuiet + server::ServerState::kWrongPinWindow);
  stop_and_start();
  guessing.round();
  EXPECT_EQ(guessing.told(), notification + notification);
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
