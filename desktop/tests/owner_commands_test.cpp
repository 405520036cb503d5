// The owner's commands through the command table against a real running
// host: pairing requests made over HTTP with curl, approved or denied here,
// and the device and activity lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/rfc3339.hpp"
#include "tests/support/desktop_commands.hpp"
#include "tests/support/desktop_host.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Plays both sides of a pairing: the device speaks HTTP to the running host, while the owner
// decides through the command table. The two sides meet only in the host's own state, which is
// what the tests look at.
class OwnerCommandsTest : public ::testing::Test {
 protected:
  // A pairing request of `device` for the share, made over HTTP.
  struct Request {
    // What the owner types to approve or deny the request.
    std::string code;
    // What the device polls with; the owner's commands never take it.
    std::string request_id;
  };
  // Failures are recorded without ending the test: an answer that is not a JSON object gives a
  // Request with two empty strings, and a missing key leaves just its own string empty.
  Request request_pairing(const std::string& share_id, const std::string& device) {
    const auto answer = host_.get("/api/v1/shares/" + share_id + "/pair/request",
                                  {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                   json{{"clientName", device}}.dump()});
    // The false turns parse exceptions off, so an unreadable body becomes a discarded value, which
    // the is_object check below catches.
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (!body.is_object()) return {};
    return {body.value("code", ""), body.value("requestId", "")};
  }
  // Parses without throwing as well, but hands the result on unchecked; an unreadable body then
  // fails at the caller's at().
  json poll(const std::string& share_id, const std::string& request_id) {
    return json::parse(host_.get("/api/v1/shares/" + share_id + "/pair/poll?requestId=" + request_id).body,
                       nullptr, false);
  }

  // Must stay above commands_, which is built from this host's manager and has to be destroyed
  // before it.
  test_support::DesktopHost host_;
  test_support::DesktopCommands commands_{host_.manager()};
};

// The share is saved but start_host is never called. Reading is harmless then and gives empty
// arrays, while a decision needs the waiting requests of a running host and is an error.
TEST_F(OwnerCommandsTest, OnAStoppedHostTheListsAreEmptyAndTheDecisionsRefused) {
  host_.save(host_.settings({host_.share("Docs")}));
  for (const char* list : {"list_pending_pairs", "list_devices", "list_activity"}) {
    EXPECT_EQ(commands_.value(list), json::array()) << list;
  }
  EXPECT_EQ(commands_.error("approve_pair", {{"code", "12345"}}), "host is not running");
  EXPECT_EQ(commands_.error("deny_pair", {{"code", "12345"}}), "host is not running");
}

TEST_F(OwnerCommandsTest, AnApprovedRequestBecomesADeviceAndItsPollCarriesTheToken) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  commands_.value("start_host");
  ASSERT_TRUE(host_.serving());
  const Request tablet = request_pairing(docs.id, "Tablet");
  const Request phone = request_pairing(docs.id, "Phone");
  ASSERT_THAT(tablet.code, MatchesRegex("[0-9]{5}"));

  // The server state's own order, which follows the request ids.
  EXPECT_THAT(commands_.value("list_pending_pairs"),
              UnorderedElementsAre(json{{"code", tablet.code}, {"name", "Tablet"}},
                                   json{{"code", phone.code}, {"name", "Phone"}}));
  // A code that no request carries is answered with false, not with an error; errors are kept for
  // cases such as a stopped host.
  EXPECT_EQ(commands_.value("approve_pair", {{"code", "00000"}}), false);

  // Two clock readings around the approval give the bounds for pairedAt, which is checked against
  // them further down.
  const auto before = core::to_unix_time(std::chrono::system_clock::now());
  EXPECT_EQ(commands_.value("approve_pair", {{"code", tablet.code}}), true);
  // The first approval uses the code up, so repeating it changes nothing and answers false. The
  // single entry expected in the device list below shows that no second device was made.
  EXPECT_EQ(commands_.value("approve_pair", {{"code", tablet.code}}), false);
  const auto after = core::to_unix_time(std::chrono::system_clock::now());

  const json devices = commands_.value("list_devices");
  // The Phone is still waiting at this point, so the Tablet stands alone in the list.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("name"), "Tablet");
  EXPECT_EQ(devices[0].at("share"), "Docs");
  EXPECT_EQ(devices[0].at("readOnly"), false);
  // pairedAt: the approval time in UTC, its fraction without trailing zeros.
  const std::string paired_at = devices[0].at("pairedAt");
  EXPECT_THAT(paired_at,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?Z"));
  const auto at = core::parse_rfc3339(paired_at);
  ASSERT_TRUE(at.has_value()) << at.error();
  EXPECT_LE(before, *at);
  EXPECT_LE(*at, after);
  // The keys in their order.
  EXPECT_EQ(commands_.call("list_devices").value_or(""),
            R"([{"name":"Tablet","share":"Docs","pairedAt":")" + paired_at + R"(","readOnly":false}])");

  // The device learns of the approval by polling with its request id, and the token comes in that
  // same answer.
  const json approved = poll(docs.id, tablet.request_id);
  EXPECT_EQ(approved.at("status"), "approved");
  const std::string token = approved.at("token");
  // The token is tried out on the share's file list, so it is known to open the share and not
  // merely to be present.
  EXPECT_EQ(
      host_.get("/api/v1/shares/" + docs.id + "/files", {"-H", "Authorization: Bearer " + token}).status,
      200);
  EXPECT_EQ(commands_.value("list_activity").at(0).at("kind"), "paired");

  // A denial uses the code up just as an approval does: a second denial and a late approval both
  // answer false, and the poll keeps reporting the denial.
  EXPECT_EQ(commands_.value("deny_pair", {{"code", phone.code}}), true);
  EXPECT_EQ(commands_.value("deny_pair", {{"code", phone.code}}), false);
  EXPECT_EQ(commands_.value("approve_pair", {{"code", phone.code}}), false);
  EXPECT_EQ(poll(docs.id, phone.request_id).at("status"), "denied");
  EXPECT_THAT(commands_.value("list_pending_pairs"), IsEmpty());
}

TEST_F(OwnerCommandsTest, WaitingRequestsDevicesAndActivityOutliveARestart) {
  const auto docs = host_.share("Docs");
  host_.save(host_.settings({docs}));
  const json started = commands_.value("start_host");
  ASSERT_TRUE(host_.serving());
  // One device is paired with the PIN and a second is left waiting, so that the restart has a
  // device, an activity entry and an open request to carry over.
  host_.pair(docs.id, started.at("pin"), "Phone");
  const Request tablet = request_pairing(docs.id, "Tablet");

  // Changing the password makes the host start anew. The wait for generation 1 keeps the checks
  // below from being answered by the run before it.
  commands_.value("set_share_password", {{"shareId", docs.id}, {"password", "pw"}});
  ASSERT_TRUE(test_support::eventually([&] { return host_.running_generation() == 1u; }));
  EXPECT_EQ(commands_.value("list_pending_pairs")[0].at("code"), tablet.code);
  EXPECT_EQ(commands_.value("list_devices")[0].at("name"), "Phone");
  EXPECT_EQ(commands_.value("list_activity")[0].at("device"), "Phone");
  // The code handed out before the restart still works after it, and the new device joins the
  // earlier one: Phone and Tablet make the count of 2.
  EXPECT_EQ(commands_.value("approve_pair", {{"code", tablet.code}}), true);
  EXPECT_EQ(commands_.value("host_status").at("connectedDevices"), 2);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
