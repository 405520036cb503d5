// The pairing, owner and local administration routes over real sockets:
// the test host as a subprocess, curl as the client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/curl.hpp"
#include "tests/support/serve_fixture_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::test_support {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the real host program and checks its answers from outside, one fresh host and temporary
// folder per test. SetUp() writes the options and start() launches the host, then copies the share
// ids that the paths need. Requests funnel through get(), which post() also uses; start_pairing()
// and confirm() build the two-step pairing on top. The PIN is read from the running host, so tests
// must not cache it across a restart. A second, parameterised suite spawns the same program with
// broken configurations and expects it to exit with a message.
class RoutesOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "movies");
    std::filesystem::create_directories(dir_.path() / "music");
    options_.state_db = dir_.path() / "state" / "quillet-state.db";
    // start() picks the shares by index, so Movies must stay first and Music second. Only Movies
    // has a password, which the share password test relies on.
    options_.shares = {{"Movies", dir_.path() / "movies", "local", false, "open sesame", std::nullopt},
                       {"Music", dir_.path() / "music", "remote", true, std::nullopt, std::nullopt}};
    start();
  }

  // Kept apart from SetUp() so that a test can change options_ and start a second host on the same
  // folder. During SetUp() a fatal failure here makes GoogleTest skip the test body.
  void start() {
    auto started = ServeFixtureProcess::start(QUILLET_SERVE_FIXTURE, options_, dir_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    // Replaces the process object of an earlier start, so pin() and url() speak of the new host
    // from here on.
    host_.emplace(std::move(*started));
    ASSERT_EQ(host_->shares().size(), 2u);
    movies_ = host_->shares()[0].id;
    music_ = host_->shares()[1].id;
  }

  // The method is whatever the options say: post() and the preflight check pass their own -X.
  // Curl's exit code must be 0, but the HTTP status is left to the caller, since many tests want a
  // refusal.
  CurlAnswer get(const std::string& path, std::vector<std::string> options = {}) {
    options.push_back(host_->url(path));
    auto answer = curl(options);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->exit_code, 0) << path;
    return *answer;
  }

  CurlAnswer post(const std::string& path, const std::string& json, std::vector<std::string> options = {}) {
    options.insert(options.end(),
                   {"-X", "POST", "-H", "content-type: application/json", "--data-binary", json});
    return get(path, std::move(options));
  }

  std::string shares_path(const std::string& id, const std::string& rest) {
    return "/api/v1/shares/" + id + rest;
  }

  // The route takes an empty body. An answer without "pairingId" gives an empty id, which a later
  // confirm() then shows as a refusal.
  std::string start_pairing(const std::string& share_id) {
    const auto started = post(shares_path(share_id, "/pair/start"), "");
    EXPECT_EQ(started.status, 200) << started.body;
    return json_of(started).value("pairingId", "");
  }

  // The "pin" field carries either the host's PIN or a share's password. The answer is returned
  // unjudged, and the name "Phone" is what the restart test later looks for in the device list.
  CurlAnswer confirm(const std::string& share_id, const std::string& pairing_id, const std::string& pin) {
    return post(shares_path(share_id, "/pair/confirm"),
                nlohmann::json{{"pairingId", pairing_id}, {"pin", pin}, {"clientName", "Phone"}}.dump());
  }

  std::vector<std::string> pin_header() { return {"-H", "x-master-pin: " + host_->pin()}; }

  // Declared before host_, so it is destroyed after it and the folder outlasts the process object
  // that uses it.
  TempDir dir_;
  FixtureOptions options_;
  std::optional<ServeFixtureProcess> host_;
  std::string movies_;
  std::string music_;
};

TEST_F(RoutesOverSockets, ReadyLineDescribesTheHost) {
  EXPECT_THAT(host_->pin(), MatchesRegex("[0-9]{6}"));
  EXPECT_EQ(host_->shares()[0].name, "Movies");
  EXPECT_EQ(host_->shares()[0].slug, "movies");
  // The pattern of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_THAT(movies_, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const auto info = json_of(get("/api/v1/info"));
  EXPECT_EQ(info.at("deviceId"), host_->device_id());
  EXPECT_EQ(info.at("pairingRequired"), true);
  EXPECT_EQ(get("/health").body, get("/api/v1/health").body);
}

TEST_F(RoutesOverSockets, PairByPinWrongThenRightThenSpent) {
  const std::string pairing_id = start_pairing(movies_);
  // Picks a PIN that is certain to be wrong: "000000", unless that is the host's own, and then
  // "111111".
  const auto wrong = confirm(movies_, pairing_id, host_->pin() == "000000" ? "111111" : "000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid pin or password"})");
  // Same pairing id as the failed try, so one wrong PIN must not use it up.
  const auto right = confirm(movies_, pairing_id, host_->pin());
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.header("content-type"), "application/json");
  EXPECT_THAT(json_of(right).at("token").get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  // Success does use the id up. The PIN is still right, so the refusal has to name the id instead.
  const auto spent = confirm(movies_, pairing_id, host_->pin());
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(spent.body, R"({"error":"unknown pairing id"})");
}

TEST_F(RoutesOverSockets, PairBySharePassword) {
  const auto paired = confirm(movies_, start_pairing(movies_), "open sesame");
  EXPECT_EQ(paired.status, 200) << paired.body;
  // The password of one share opens no other.
  EXPECT_EQ(confirm(music_, start_pairing(music_), "open sesame").status, 401);
}

TEST_F(RoutesOverSockets, PairByRequestApprovedByTheOwnerAndPolledTwice) {
  const auto requested = json_of(post(shares_path(music_, "/pair/request"), R"({"clientName":"Tablet"})"));
  const std::string code = requested.at("code");
  const std::string poll =
      shares_path(music_, "/pair/poll?requestId=" + requested.at("requestId").get<std::string>());
  EXPECT_EQ(get(poll).body, R"({"status":"pending"})");

  const auto listed = json_of(get("/api/v1/owner/requests", pin_header()));
  ASSERT_EQ(listed.at("pending").size(), 1u);
  EXPECT_EQ(listed.at("pending")[0].at("code"), code);
  EXPECT_EQ(listed.at("pending")[0].at("clientName"), "Tablet");

  // A wrong owner PIN must also leave the request pending, or the approval that follows would find
  // nothing to approve.
  EXPECT_EQ(post("/api/v1/owner/requests/approve", R"({"code":")" + code + "\"}", {"-H", "x-master-pin: 000"})
                .status,
            403);
  const auto approved = post("/api/v1/owner/requests/approve", R"({"code":")" + code + "\"}", pin_header());
  EXPECT_EQ(approved.body, R"({"ok":true})");

  const auto first = json_of(get(poll));
  EXPECT_EQ(first.at("status"), "approved");
  EXPECT_THAT(first.at("token").get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
  // Polling again gives the same token, so a device that lost the first answer can still get it.
  EXPECT_EQ(json_of(get(poll)), first);

  // Two polls after the approval still make one device, not two.
  const auto devices = json_of(get("/api/v1/owner/devices", pin_header()));
  ASSERT_EQ(devices.at("devices").size(), 1u);
  EXPECT_EQ(devices.at("devices")[0].at("name"), "Tablet");
  EXPECT_EQ(devices.at("devices")[0].at("share"), "Music");
}

// Local administration from any loopback address; a web page's request
// (it carries "origin") is refused whatever its address.
TEST_F(RoutesOverSockets, AdminRoutesServeLoopbackCallersButNoWebPage) {
  // The empty body names no client, which is why the list below shows "Device".
  const std::string code = json_of(post(shares_path(movies_, "/pair/request"), "")).at("code");
  struct Caller {
    std::string name;
    std::vector<std::string> options;
  };
  for (const Caller& caller :
       std::vector<Caller>{{"127.0.0.1", {}}, {"127.1.2.3", {"--interface", "127.1.2.3"}}}) {
    const auto pairs = get("/api/v1/_admin/pairs", caller.options);
    EXPECT_EQ(pairs.status, 200) << caller.name;
    EXPECT_EQ(pairs.body, R"({"pending":[{"clientName":"Device","code":")" + code + "\"}]}") << caller.name;

    // A copy of the caller's options, so the Origin header is the only difference from the request
    // that was just served.
    auto from_page = caller.options;
    from_page.insert(from_page.end(), {"-H", "Origin: http://127.0.0.1:5173"});
    const auto refused = get("/api/v1/_admin/pairs", from_page);
    EXPECT_EQ(refused.status, 403) << caller.name;
    EXPECT_EQ(refused.body, R"({"error":"admin endpoints are local-only"})") << caller.name;
    EXPECT_FALSE(refused.header("access-control-allow-origin").has_value()) << caller.name;

    // Browsers send this question before a cross-origin POST with a JSON body. Without the two
    // allow headers in the answer they never send the POST itself.
    auto preflight = from_page;
    preflight.insert(preflight.end(), {"-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST"});
    const auto granted = get("/api/v1/_admin/pairs/approve", preflight);
    EXPECT_FALSE(granted.header("access-control-allow-origin").has_value()) << caller.name;
    EXPECT_FALSE(granted.header("access-control-allow-methods").has_value()) << caller.name;

    // Run once per caller, and the request must stay pending each time, because the approval after
    // the loop uses the same code.
    const auto approve_from_page =
        post("/api/v1/_admin/pairs/approve", R"({"code":")" + code + "\"}", from_page);
    EXPECT_EQ(approve_from_page.status, 403) << caller.name;
  }
  const auto approved =
      post("/api/v1/_admin/pairs/approve", R"({"code":")" + code + "\"}", {"--interface", "127.1.2.3"});
  EXPECT_EQ(approved.body, R"({"ok":true})");
  EXPECT_EQ(get("/api/v1/_admin/pairs").body, R"({"pending":[]})");
}

TEST_F(RoutesOverSockets, PairedDeviceOutlivesARestartThroughTheStateDatabase) {
  ASSERT_EQ(confirm(movies_, start_pairing(movies_), host_->pin()).status, 200);
  const std::string old_pin = host_->pin();
  // The first host must have ended before the next one opens the same state database, whose path
  // stays unchanged in options_.
  ASSERT_EQ(host_->stop(), 0) << host_->log();
  // The same shares, by the same ids, on a new host with a new PIN.
  options_.shares[0].id = movies_;
  options_.shares[1].id = music_;
  start();
  EXPECT_EQ(host_->shares()[0].id, movies_);
  // The new PIN can happen to equal the old one, and then there is no refusal to check.
  if (host_->pin() != old_pin) {
    EXPECT_EQ(get("/api/v1/owner/devices", {"-H", "x-master-pin: " + old_pin}).status, 403);
  }
  const auto devices = json_of(get("/api/v1/owner/devices", pin_header()));
  ASSERT_EQ(devices.at("devices").size(), 1u);
  EXPECT_EQ(devices.at("devices")[0].at("name"), "Phone");
  EXPECT_EQ(devices.at("devices")[0].at("share"), "Movies");
}

TEST_F(RoutesOverSockets, SigtermEndsTheHostCleanly) {
  // Shows that the host was serving before it is stopped, so the failed connection below means
  // something.
  ASSERT_EQ(get("/api/v1/shares").status, 200);
  const auto code = host_->stop();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, 0) << host_->log();
  EXPECT_THAT(host_->log(), HasSubstr("Quillet listener up"));
  // Nothing listens any more.
  auto after = curl({host_->url("/health")});
  // Curl itself ran, so there is an answer; the failed connection is in its exit code. get() would
  // not do here, as it expects 0.
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->exit_code, 7);  // could not connect
}

struct BadConfig {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string json;  // "%DIR%" stands for the test's folder
  std::string message;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const BadConfig& c, std::ostream* out) { *out << c.name; }

class FixtureRefuses : public ::testing::TestWithParam<BadConfig> {};

// Spawns the program directly, because ServeFixtureProcess::start() is for a host that comes up. A
// line on its output within ten seconds would mean that it started after all.
TEST_P(FixtureRefuses, WithAMessageAndANonZeroExit) {
  TempDir dir;
  std::string json = GetParam().json;
  // Replaces the first "%DIR%" only, five characters long: "%DIR%/nope" becomes a path inside the
  // fresh folder, where nothing of that name exists.
  if (const auto at = json.find("%DIR%"); at != std::string::npos) json.replace(at, 5, dir.path().string());
  const auto config = dir.path() / "bad.json";
  {
    // The inner block closes the stream, so the text is on disk before the child reads it.
    std::ofstream out(config);
    out << json;
  }
  auto child = ChildProcess::spawn({QUILLET_SERVE_FIXTURE, "--config", config.string()}, dir.path() / "log");
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_FALSE(child->read_line(std::chrono::seconds(10)).has_value());
  const auto code = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_NE(*code, 0);
  // Read only after wait() has returned, when the child can add nothing more.
  std::ifstream log(dir.path() / "log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr(GetParam().message));
}

// Each message is a part of the log that points to the culprit: the missing path, the
// configuration file's own name for broken JSON, the key, or the rejected value. The scope case
// shares "/", which exists, so the scope is the only thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    ServeFixture, FixtureRefuses,
    ::testing::Values(
        BadConfig{"missing_folder", R"({"shares":[{"name":"X","path":"%DIR%/nope"}]})", "/nope"},
        BadConfig{"not_json", "{", "bad.json"},
        BadConfig{"bad_scope", R"({"shares":[{"name":"X","path":"/","scope":"public"}]})", "scope"},
        BadConfig{"bad_bind", R"({"bind":"not an address"})", "not an address"}),
    [](const ::testing::TestParamInfo<BadConfig>& info) { return info.param.name; });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::test_support
