/*
 * Drives the owner and admin endpoints of an in-process TestHost and compares statuses, exact JSON
 * bodies and log events. A pairing request made on a share yields a code. That code is then
 * listed, approved or denied either through the owner routes, which ask for the master PIN in a
 * header, or through the admin routes, which go by the peer's address. Most tests build their own
 * TestHost, so budgets, pending codes and devices do not carry over between them, and time moves
 * through the host's clock. The parameterized suites keep their inputs in tables, while the last
 * test runs a whole pairing sequence and searches the captured log for secrets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/handlers/admin.hpp"
#include "server/handlers/owner.hpp"
#include "core/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::kLocalShare;
using test_support::kPin;
using test_support::kRemoteShare;
using test_support::peer_at;
using test_support::share_path;
using test_support::TestHost;

// The complete error a refused PIN must give. ChecksTheFirstHeader compares the whole ApiError
// with it, so a changed status or message fails there.
const ApiError kPinRefused(403, "this action requires the owner master PIN");

// One header list for require_owner_pin and whether it should be accepted. The name doubles as the
// test's name suffix, so it must be unique and hold just letters, digits and underscores.
struct PinCase {
  std::string name;
  http::Headers headers;
  bool passes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const PinCase& c, std::ostream* out) { *out << c.name; }

class OwnerPin : public ::testing::TestWithParam<PinCase> {};

// Calls require_owner_pin directly on the host's state instead of going through a route, so a
// failure here points at the header check itself and not at routing or body parsing.
TEST_P(OwnerPin, ChecksTheFirstHeader) {
  TestHost host;
  http::Request request = test_support::make_request("GET", "/api/v1/owner/devices", GetParam().headers);
  // The peer is set by hand because wrong PINs are charged to the peer that sent them.
  request.peer = peer_at("192.168.1.20");
  const auto result = require_owner_pin(host.state(), request);
  if (GetParam().passes) {
    // The streamed text is evaluated just when the expectation fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    // Must be an ASSERT: the next line reads error(), which is there to read only if the result
    // holds no value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kPinRefused);
  }
}

// Spaces and tabs around the PIN are dropped, but nothing inside it: " \t123456\t " passes and
// "123 456" does not. The bytes C2 A0 are a UTF-8 no-break space, which is not trimmed, so
// "123456" followed by it is a different PIN. With two headers of the same name the first one
// decides, whether it is the right or the wrong one.
INSTANTIATE_TEST_SUITE_P(
    Owner, OwnerPin,
    ::testing::Values(
        PinCase{"exact", {{"x-master-pin", "123456"}}, true},
        PinCase{"name_any_case", {{"X-Master-PIN", "123456"}}, true},
        PinCase{"spaces_and_tabs_around", {{"x-master-pin", " \t123456\t "}}, true},
        PinCase{"missing", {}, false}, PinCase{"empty", {{"x-master-pin", ""}}, false},
        PinCase{"only_spaces", {{"x-master-pin", "   "}}, false},
        PinCase{"wrong", {{"x-master-pin", "123457"}}, false},
        PinCase{"prefix_only", {{"x-master-pin", "12345"}}, false},
        PinCase{"longer", {{"x-master-pin", "1234567"}}, false},
        PinCase{"space_inside", {{"x-master-pin", "123 456"}}, false},
        PinCase{"byte_above_ascii", {{"x-master-pin", "123456\xC2\xA0"}}, false},
        PinCase{"second_header_ignored", {{"x-master-pin", "1"}, {"x-master-pin", "123456"}}, false},
        PinCase{"first_header_used", {{"x-master-pin", "123456"}, {"x-master-pin", "1"}}, true}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; });

// Wrong PINs spend the guessing peer's budget; then every owner route
// answers that peer 429, the right PIN included, until the window passes,
// while another peer with the right PIN is served.
TEST(Owner, WrongPinsSpendThePeersBudgetThenItsEveryCheckAnswers429) {
  TestHost host;
  const http::Headers wrong{{"x-master-pin", "000000"}};
  const http::Headers right{{"x-master-pin", std::string(kPin)}};
  const auto guesser = peer_at("192.168.1.20");
  auto devices = [&](const http::Headers& headers, const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
    // The peer is passed explicitly because the budget under test is kept per peer; a call without
    // it would be charged to the host's default peer.
    return host.call("GET", "/api/v1/owner/devices", headers, "", Exposure::Lan, peer);
  };
  // A missing or blank PIN is no guess and spends nothing.
  for (int i = 0; i < 20; ++i) {
    // Forty requests without a usable PIN go first. If they were charged, the loop of wrong
    // guesses below would meet a 429 before its last round.
    EXPECT_EQ(devices({}, guesser).status, 403);
    EXPECT_EQ(devices({{"x-master-pin", " "}}, guesser).status, 403);
  }
  // The last permitted wrong guess still answers 403; the budget refuses from the next try on.
  for (std::size_t i = 0; i < ServerState::kPeerWrongGuesses; ++i) {
    ASSERT_EQ(devices(wrong, guesser).status, 403) << i;
  }
  // The right PIN is sent on purpose: a 429 here shows that a spent budget is refused whatever the
  // header holds.
  const auto blocked = devices(right, guesser);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, R"({"error":"too many attempts, try again later"})");
  // Every owner route of that peer, a missing PIN included.
  EXPECT_EQ(devices({}, guesser).status, 429);
  // Content type and body are well formed, so neither 415 nor 422 can hide the budget's answer.
  // The code need not exist, as the refusal comes before a lookup would matter.
  EXPECT_EQ(host.call("POST", "/api/v1/owner/requests/approve", {{"content-type", "application/json"}},
                      R"({"code":"12345"})", Exposure::Lan, guesser)
                .status,
            429);
  // Also shows that one peer's wrong guesses do not use up the budget that the host PIN has over
  // all peers.
  EXPECT_EQ(devices(right, peer_at("192.168.1.21")).status, 200);

  // The clock stood still during the guesses, so one full window ages them all out together.
  host.clock().advance(ServerState::kWrongPinWindow);
  EXPECT_EQ(devices(right, guesser).status, 200);
}

TEST(Owner, WithoutPinEveryOwnerRouteIs403AndChangesNothing) {
  TestHost host;
  // A real waiting request is needed: with an invented code, approve and deny would have nothing
  // to change and the final count would prove little.
  const auto requested =
      nlohmann::json::parse(host.call("POST", share_path(kLocalShare, "/pair/request")).body);
  const std::string code = requested.at("code");
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/owner/requests"},
                                                        {"POST", "/owner/requests/approve"},
                                                        {"POST", "/owner/requests/deny"},
                                                        {"GET", "/owner/devices"},
                                                        {"GET", "/owner/transfers"}}) {
    // The same body and content type go to the GET routes too, which keeps one loop for the five
    // routes. For the two POST routes they make the missing PIN the one reason left to refuse.
    const auto answer = host.call(method, "/api/v1" + path, {{"content-type", "application/json"}},
                                  R"({"code":")" + code + "\"}");
    EXPECT_EQ(answer.status, 403) << path;
    EXPECT_EQ(answer.body, R"({"error":"this action requires the owner master PIN"})") << path;
  }
  // The request still waits, so neither the approve nor the deny call acted on its code before
  // refusing.
  EXPECT_EQ(host.state().pending_codes().size(), 1u);
}

// No request here carries a PIN, so any answer other than 403 comes from a check that runs before
// the PIN. The order shown is content type (415), JSON syntax (400), then the type of the code
// field (422).
TEST(Owner, MalformedBodyIsRefusedBeforeThePinCheck) {
  TestHost host;
  EXPECT_EQ(host.call("POST", "/api/v1/owner/requests/approve", {}, R"({"code":"1"})").status, 415);
  EXPECT_EQ(host.post_json("/api/v1/owner/requests/deny", "{").status, 400);
  EXPECT_EQ(host.post_json("/api/v1/owner/requests/approve", R"({"code":1})").status, 422);
  // Text after the object is not looked at.
  EXPECT_EQ(host.post_json("/api/v1/owner/requests/approve", R"({"code":"1"} trailing)").status, 403);
}

TEST(Owner, ListsWaitingRequestsDevicesAndTransfers) {
  TestHost host;
  const http::Headers pin{{"x-master-pin", std::string(kPin)}};
  // The remote share is used because it is read-only here, which gives the readOnly flag in the
  // lists below a true value to show.
  const auto requested = nlohmann::json::parse(
      host.post_json(share_path(kRemoteShare, "/pair/request"), R"({"clientName":"Tab"})").body);
  const std::string code = requested.at("code");
  // Bodies are compared as whole strings, so the keys must come in this alphabetical order and no
  // further key may appear.
  EXPECT_EQ(
      host.call("GET", "/api/v1/owner/requests", pin).body,
      R"({"pending":[{"clientName":"Tab","code":")" + code +
          R"(","readOnly":true,"shareId":"22222222-2222-4222-8222-222222222222","shareName":"Music"}]})");

  // Approving turns the waiting request into a device: it must show up in the device list and be
  // gone from the pending list checked at the end.
  const auto approved = host.post_json("/api/v1/owner/requests/approve", R"({"code":")" + code + "\"}", pin);
  EXPECT_EQ(approved.body, R"({"ok":true})");
  // The event is recorded straight into the state, as no file is transferred here. It is stored
  // with the share's id and the kind "download"; the transfer list must turn these into the share
  // name "Music" and the direction "down".
  host.state().record_activity("download", "Tab", std::string(kRemoteShare), "song.mp3");
  EXPECT_EQ(host.call("GET", "/api/v1/owner/devices", pin).body,
            R"({"devices":[{"lastSeen":"2025-03-01T09:15:02Z","name":"Tab","online":true,"readOnly":true,)"
            R"("share":"Music"}]})");
  EXPECT_EQ(
      host.call("GET", "/api/v1/owner/transfers", pin).body,
      R"({"transfers":[{"at":"2025-03-01T09:15:02Z","device":"Tab","direction":"down","name":"song.mp3",)"
      R"("share":"Music"}]})");
  EXPECT_EQ(host.call("GET", "/api/v1/owner/requests", pin).body, R"({"pending":[]})");
}

// Ten pairing events come before forty downloads, t40 down to t1. Thirty transfers starting at t40
// end at t11; if the skipped events counted towards the limit, the list would stop at t21.
TEST(Transfers, NewestThirtyDownloadsAndUploadsSkippingOtherKinds) {
  std::vector<ActivityEvent> newest_first;
  for (int i = 0; i < 10; ++i)
    newest_first.push_back({"t", "paired", "Phone", "Movies", "paired this device"});
  for (int i = 40; i > 0; --i)
    newest_first.push_back({"t" + std::to_string(i), "download", "Phone", "Movies", "f"});
  const auto transfers = transfers_from_activity(newest_first);
  // An ASSERT, since front() and back() on an empty list would be undefined.
  ASSERT_EQ(transfers.size(), kTransferListLimit);
  EXPECT_EQ(transfers.front().at, "t40");
  EXPECT_EQ(transfers.back().at, "t11");

  // Kinds are matched exactly, so "Upload" with a capital is skipped just like "delete". Input
  // order is kept in the result.
  EXPECT_THAT(
      transfers_from_activity({{"a", "upload", "Tab", "Music", "x.mp3"},
                               {"b", "Upload", "Tab", "Music", "y"},
                               {"c", "delete", "Owner", "Music", "z"},
                               {"d", "download", "Tab", "Music", "w"}}),
      ElementsAre(Transfer{"x.mp3", "Tab", "Music", "up", "a"}, Transfer{"w", "Tab", "Music", "down", "d"}));
}

// Approve and deny, by the owner with the PIN and by a local operator.
struct DecisionRoutes {
  std::string name;
  std::string approve;
  std::string deny;
  // Sent with both decisions. The owner's set holds the master PIN; the admin's is empty because
  // those routes do not ask for one.
  http::Headers headers;
  std::string approve_log;  // the INFO event of an approval
  std::string deny_log;     // of a denial; empty: none
};

void PrintTo(const DecisionRoutes& c, std::ostream* out) { *out << c.name; }

// Runs the same decision test over both pairs of routes, which act on the same pending codes and
// must therefore behave alike except for their log events.
class Decisions : public ::testing::TestWithParam<DecisionRoutes> {
 protected:
  std::string request_code(const TestHost& host) {
    return nlohmann::json::parse(host.call("POST", share_path(kLocalShare, "/pair/request")).body).at("code");
  }
  // The code is pasted into the JSON without escaping, which works because codes consist of
  // digits.
  test_support::Answer decide(const TestHost& host, const std::string& path, const std::string& code) {
    return host.post_json(path, R"({"code":")" + code + "\"}", GetParam().headers);
  }
};

// A code can be decided once. After an approval both a second approval and a denial answer 404,
// and the same holds after a denial, so neither route can overturn an earlier decision.
TEST_P(Decisions, SecondDecisionOfACodeIs404) {
  const DecisionRoutes& c = GetParam();
  TestHost host;
  test_support::LogCapture log;
  const std::string approved = request_code(host);
  EXPECT_EQ(decide(host, c.approve, approved).body, R"({"ok":true})");
  EXPECT_EQ(host.state().devices().size(), 1u);
  const auto twice = decide(host, c.approve, approved);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, R"({"error":"no pending request with that code"})");
  EXPECT_EQ(decide(host, c.deny, approved).status, 404);

  const std::string denied = request_code(host);
  EXPECT_EQ(decide(host, c.deny, denied).body, R"({"ok":true})");
  EXPECT_EQ(decide(host, c.deny, denied).status, 404);
  EXPECT_EQ(decide(host, c.approve, denied).status, 404);
  // Still the one device of the first code: neither the repeated approval nor the approval after a
  // denial added another.
  EXPECT_EQ(host.state().devices().size(), 1u);

  std::vector<std::pair<std::string, std::string>> decisions;
  for (const auto& event : log.events(core::log::Level::Info, "quillet_server::handlers")) {
    // Asking for a pairing logs at INFO under the same target, so those events are filtered out.
    // The remaining events must carry a "code" field, as it is dereferenced unchecked.
    if (event.message != "reverse pairing requested")
      decisions.emplace_back(event.message, *event.field("code"));
  }
  // The whole list is compared, so the three repeated decisions that answered 404 must not have
  // logged another INFO event here.
  std::vector<std::pair<std::string, std::string>> expected{{c.approve_log, approved}};
  if (!c.deny_log.empty()) expected.emplace_back(c.deny_log, denied);
  EXPECT_EQ(decisions, expected);
}

INSTANTIATE_TEST_SUITE_P(
    OwnerAndAdmin, Decisions,
    ::testing::Values(DecisionRoutes{"owner", "/api/v1/owner/requests/approve", "/api/v1/owner/requests/deny",
                                     http::Headers{{"x-master-pin", std::string(kPin)}},
                                     "owner approved pairing", "owner denied pairing"},
                      DecisionRoutes{"admin",
                                     "/api/v1/_admin/pairs/approve",
                                     "/api/v1/_admin/pairs/deny",
                                     {},
                                     "operator approved pairing",
                                     ""}),
    [](const ::testing::TestParamInfo<DecisionRoutes>& info) { return info.param.name; });

// A peer address and whether the admin routes must serve it; nullopt stands for a connection whose
// address is not known.
struct PeerCase {
  std::string name;
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  bool local;
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class AdminPeers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AdminPeers, OnlyLoopbackPeersAreServed) {
  const PeerCase& c = GetParam();
  TestHost host;
  // The request is made without naming a peer, so it succeeds in each case and leaves a code for
  // the admin calls to act on.
  const std::string code =
      nlohmann::json::parse(
          host.post_json(share_path(kLocalShare, "/pair/request"), R"({"clientName":"Al"})").body)
          .at("code");
  // Listing is called before approving, because a successful approval takes the code off the list
  // expected below.
  const auto pairs = host.call("GET", "/api/v1/_admin/pairs", {}, "", Exposure::Lan, c.peer);
  const auto approve =
      host.call("POST", "/api/v1/_admin/pairs/approve", {{"content-type", "application/json"}},
                R"({"code":")" + code + "\"}", Exposure::Lan, c.peer);
  if (c.local) {
    EXPECT_EQ(pairs.body, R"({"pending":[{"clientName":"Al","code":")" + code + "\"}]}");
    EXPECT_EQ(approve.body, R"({"ok":true})");
  } else {
    const std::string refused = R"({"error":"admin endpoints are local-only"})";
    EXPECT_EQ(pairs.status, 403);
    EXPECT_EQ(pairs.body, refused);
    EXPECT_EQ(approve.status, 403);
    EXPECT_EQ(approve.body, refused);
    // The refused approval must not have touched the request.
    EXPECT_EQ(host.state().pending_codes().size(), 1u);
    // A body that cannot be read is refused first, whoever sends it.
    EXPECT_EQ(host.call("POST", "/api/v1/_admin/pairs/deny", {}, "", Exposure::Lan, c.peer).status, 415);
  }
}

INSTANTIATE_TEST_SUITE_P(Admin, AdminPeers,
                         ::testing::Values(PeerCase{"v4_loopback", peer_at("127.0.0.1"), true},
                                           PeerCase{"v4_loopback_range", peer_at("127.1.2.3"), true},
                                           PeerCase{"v6_loopback", peer_at("::1"), true},
                                           PeerCase{"v4_mapped_loopback", peer_at("::ffff:127.0.0.1"), false},
                                           PeerCase{"lan_address", peer_at("192.168.1.20"), false},
                                           PeerCase{"v6_address", peer_at("fe80::1"), false},
                                           PeerCase{"no_peer", std::nullopt, false}),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// No event of a whole pairing run, request tracing included, carries the
// host PIN, a share password or a handed-out token.
TEST(Secrets, NeverReachTheLog) {
  TestHost host;
  test_support::LogCapture log;
  // The Authorization value is accepted nowhere in this run; it is sent to see whether request
  // tracing writes headers out.
  const http::Headers pin{{"x-master-pin", std::string(kPin)}, {"authorization", "Bearer made-up-secret"}};
  std::vector<std::string> secrets{std::string(kPin), "open sesame", "made-up-secret"};

  const std::string confirm = share_path(kLocalShare, "/pair/confirm");
  // The share password and the host PIN both pair and each add a token to the list; "000000"
  // exercises the failure path, which logs too.
  for (const std::string& guess : {std::string("open sesame"), std::string(kPin), std::string("000000")}) {
    // Every guess gets a new session, since a successful confirmation uses its session up.
    const auto started =
        nlohmann::json::parse(host.call("POST", share_path(kLocalShare, "/pair/start")).body);
    const auto answer = host.post_json(
        confirm,
        nlohmann::json{{"pairingId", started.at("pairingId")}, {"pin", guess}, {"clientName", "Phone"}}
            .dump(),
        pin);
    if (answer.status == 200) secrets.push_back(nlohmann::json::parse(answer.body).at("token"));
  }
  const auto requested =
      nlohmann::json::parse(host.call("POST", share_path(kLocalShare, "/pair/request")).body);
  host.post_json("/api/v1/owner/requests/approve",
                 R"({"code":")" + requested.at("code").get<std::string>() + "\"}", pin);
  const auto polled = nlohmann::json::parse(
      host.call("GET", share_path(kLocalShare,
                                  "/pair/poll?requestId=" + requested.at("requestId").get<std::string>()))
          .body);
  secrets.push_back(polled.at("token"));
  host.call("GET", "/api/v1/owner/devices", pin);
  // Three fixed secrets, two tokens from confirmations and one from the poll make six. A smaller
  // count would mean a step failed and its token was not searched for.
  ASSERT_EQ(secrets.size(), 6u);

  const auto events = log.events();
  // Without any events the loop below would pass while checking nothing.
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    // The formatted line is searched, so a secret in a field is found as well as one in the
    // message.
    const std::string line = core::log::format_line(event);
    for (const auto& secret : secrets) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret))) << line;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
