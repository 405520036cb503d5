/*
 * Drives the pairing routes of an in-process TestHost from both ends: a client starts a session
 * and confirms it with a PIN or password, or files a request and polls until someone approves or
 * denies it. Either path ends in a token that authorizes access to a share. The later tests cover
 * the limits on this: wrong guesses are charged to a budget per peer and to one for the host PIN,
 * waiting requests are capped per peer and per share, and hosts without pairing cap new clients
 * per peer. Budgets and lifetimes depend on the host's clock, which the tests advance by hand, so
 * the order of guesses and advances matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "server/handlers/share_gate.hpp"
#include "core/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using test_support::kLocalShare;
using test_support::kPin;
using test_support::kRemoteShare;
using ::testing::MatchesRegex;
using test_support::share_path;
using test_support::TestHost;

// Parsing throws on a body that is not JSON, which fails the calling test, so callers pass JSON
// answers without checking first.
nlohmann::json json_of(const test_support::Answer& answer) { return nlohmann::json::parse(answer.body); }

// Opens a session and returns its id, which is tied to this share.
std::string start_pairing(const TestHost& host, std::string_view share_id) {
  const auto answer = host.call("POST", share_path(share_id, "/pair/start"));
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json_of(answer).at("pairingId").get<std::string>();
}

// Built through the JSON library, so names and PINs are escaped as needed. The PIN goes out as a
// string, which the route insists on.
std::string confirm_body(std::string_view pairing_id, std::string_view pin, std::string_view name = "Phone") {
  return nlohmann::json{{"pairingId", pairing_id}, {"pin", pin}, {"clientName", name}}.dump();
}

// Runs with pairing on and off: a session is handed out either way and pinRequired tells the
// client which it is.
TEST(PairStart, AnswersSessionPinSettingAndShareName) {
  for (const bool pairing_required : {true, false}) {
    TestHost host({.pairing_required = pairing_required});
    const auto answer = host.call("POST", share_path(kRemoteShare, "/pair/start"), {}, "", Exposure::Tunnel);
    ASSERT_EQ(answer.status, 200);
    const auto body = json_of(answer);
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_THAT(body.at("pairingId").get<std::string>(),
                MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(body.at("pinRequired"), pairing_required);
    EXPECT_EQ(body.at("shareName"), "Music");
    // Rules out any further key in an answer that is given before a PIN has been checked.
    EXPECT_EQ(body.size(), 3u);
  }
}

// One confirmation that must be refused. The session is opened on the local share in each case, so
// share_id says where the confirmation is sent and not where the session belongs.
struct ConfirmCase {
  std::string name;
  std::string share_id;
  bool real_session;  // use the pairing id from pair/start
  std::string pin;    // "" with omit_pin: no "pin" key at all
  bool omit_pin;
  std::string content_type;
  std::uint16_t status;
  std::string body;  // exact, or a part of it for plain-text refusals
};

void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

class ConfirmRefusals : public ::testing::TestWithParam<ConfirmCase> {};

// Sends the bad confirmation and then a good one with the same session. The second half is the
// real rule: a refusal for whatever reason in the table must not use the session up.
TEST_P(ConfirmRefusals, AnswerAndLeaveTheSessionUsable) {
  const ConfirmCase& c = GetParam();
  TestHost host;
  test_support::LogCapture log;
  const std::string pairing_id = start_pairing(host, kLocalShare);
  nlohmann::json body{{"pairingId", c.real_session ? pairing_id : "not-a-session"}, {"clientName", "Phone"}};
  // Leaving the key out differs from sending an empty string; the table expects a missing PIN to
  // be answered like a wrong one.
  if (!c.omit_pin) body["pin"] = c.pin;
  const auto answer = host.call("POST", share_path(c.share_id, "/pair/confirm"),
                                {{"content-type", c.content_type}}, body.dump());
  EXPECT_EQ(answer.status, c.status);
  // A substring match, so the plain-text refusal need not be spelled out in full; the JSON bodies
  // in the table are complete.
  EXPECT_THAT(answer.body, HasSubstr(c.body));
  // Refusals with 401 are logged as one warning whose reason equals the error sent to the client.
  // The 415 case is left out of this check.
  if (c.status == 401) {
    const auto warnings = log.events(core::log::Level::Warn, "quillet_server::handlers");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "pairing failed");
    EXPECT_EQ(*warnings[0].field("reason"), nlohmann::json::parse(answer.body).at("error"));
  }
  // Nothing was consumed: the session still pairs with the right PIN.
  const auto retry = host.post_json(share_path(kLocalShare, "/pair/confirm"), confirm_body(pairing_id, kPin));
  // Uses the local share and the real id whatever the case changed, so it succeeds only if the
  // session survived.
  EXPECT_EQ(retry.status, 200) << retry.body;
}

const std::string kLocal(kLocalShare);

// The rows pin down the order of the checks: content type first, then the share, then the session.
// With the share "nope", text/plain gives 415, while JSON with a charset parameter gets as far as
// "unknown share", which proves it was accepted as JSON. A session opened for another share is
// reported just like an id that does not exist. The rows about shares and sessions send the right
// PIN, so their 401 cannot come from the PIN.
INSTANTIATE_TEST_SUITE_P(
    PairConfirm, ConfirmRefusals,
    ::testing::Values(ConfirmCase{"wrong_pin", kLocal, true, "654321", false, "application/json", 401,
                                  R"({"error":"invalid pin or password"})"},
                      ConfirmCase{"missing_pin_reads_empty", kLocal, true, "", true, "application/json", 401,
                                  R"({"error":"invalid pin or password"})"},
                      ConfirmCase{"unknown_share_is_401", "nope", true, std::string(kPin), false,
                                  "application/json", 401, R"({"error":"unknown share"})"},
                      ConfirmCase{"session_of_another_share", std::string(kRemoteShare), true,
                                  std::string(kPin), false, "application/json", 401,
                                  R"({"error":"unknown pairing id"})"},
                      ConfirmCase{"unknown_pairing_id", kLocal, false, std::string(kPin), false,
                                  "application/json", 401, R"({"error":"unknown pairing id"})"},
                      ConfirmCase{"plain_text_before_share_lookup", "nope", true, std::string(kPin), false,
                                  "text/plain", 415,
                                  "Expected request with `Content-Type: application/json`"},
                      ConfirmCase{"charset_parameter_is_json", "nope", true, std::string(kPin), false,
                                  "application/json; charset=utf-8", 401, R"({"error":"unknown share"})"}),
    [](const ::testing::TestParamInfo<ConfirmCase>& info) { return info.param.name; });

TEST(PairConfirm, PinAsNumberIsRefusedNamingTheKey) {
  TestHost host;
  const std::string pairing_id = start_pairing(host, kLocalShare);
  // Written by hand because confirm_body turns the PIN into a string, and here it must be a bare
  // number.
  const auto answer =
      host.post_json(share_path(kLocalShare, "/pair/confirm"),
                     R"({"pairingId":")" + pairing_id + R"(","pin":123456,"clientName":"P"})");
  EXPECT_EQ(answer.status, 422);
  EXPECT_THAT(answer.body, HasSubstr("pin"));
}

// Follows one session through its life: a wrong PIN leaves it open, the right one uses it up, and
// after that even the right PIN meets an unknown id.
TEST(PairConfirm, WrongThenRightThenReusedSession) {
  TestHost host;
  test_support::LogCapture log;
  const std::string pairing_id = start_pairing(host, kLocalShare);
  const std::string target = share_path(kLocalShare, "/pair/confirm");

  EXPECT_EQ(host.post_json(target, confirm_body(pairing_id, "000000")).status, 401);
  // The blanks around the name are deliberate. They must come back unchanged from the token lookup
  // and in the log, so the name is not trimmed.
  const auto paired = host.post_json(target, confirm_body(pairing_id, kPin, "  Phone "));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto body = json_of(paired);
  EXPECT_EQ(body.size(), 2u);
  const std::string token = body.at("token");
  // 64 hex digits, which is 256 bits.
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(host.state().client_name_for_token(token), "  Phone ");
  // The token is tried against the share check itself, with write access, and not merely inspected
  // for its shape.
  EXPECT_TRUE(authorize_share(host.context(Exposure::Lan), token, kLocalShare, Access::Write));

  const auto again = host.post_json(target, confirm_body(pairing_id, kPin));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"unknown pairing id"})");

  const auto infos = log.events(core::log::Level::Info, "quillet_server::handlers");
  // One INFO event for three confirmations: neither the wrong PIN nor the reused session may log a
  // pairing.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "client paired");
  EXPECT_EQ(*infos[0].field("client"), "  Phone ");
  EXPECT_EQ(*infos[0].field("share"), kLocalShare);
}

// The share's password works in place of the host PIN, and a host that does not require pairing
// accepts any text in the same field.
TEST(PairConfirm, SharePasswordPairsAndAnyTextPairsWhenNotRequired) {
  TestHost host;
  EXPECT_EQ(host.post_json(share_path(kLocalShare, "/pair/confirm"),
                           confirm_body(start_pairing(host, kLocalShare), "open sesame"))
                .status,
            200);
  TestHost open_host({.pairing_required = false});
  EXPECT_EQ(open_host
                .post_json(share_path(kLocalShare, "/pair/confirm"),
                           confirm_body(start_pairing(open_host, kLocalShare), "anything"))
                .status,
            200);
}

// A PIN or password tried from `peer` (nullopt: through the tunnel) on a
// fresh session of the share.
test_support::Answer confirm_from(const TestHost& host, std::string_view share_id, std::string_view pin,
                                  std::optional<boost::asio::ip::tcp::endpoint> peer) {
  // Requests through the tunnel have no peer address, so the exposure follows from whether a peer
  // is given and the two cannot contradict each other.
  const Exposure exposure = peer ? Exposure::Lan : Exposure::Tunnel;
  // A new session for each try means that a refusal concerns the guess or its budget, not a
  // session that was used up. It also shows that starting a session works for a peer whose budget
  // is spent, as the callers rely on that.
  const auto started = host.call("POST", share_path(share_id, "/pair/start"), {}, "", exposure, peer);
  EXPECT_EQ(started.status, 200) << started.body;
  return host.call("POST", share_path(share_id, "/pair/confirm"), {{"content-type", "application/json"}},
                   confirm_body(json_of(started).at("pairingId").get<std::string>(), pin), exposure, peer);
}

// n becomes the last part of an IPv4 address and so must lie between 0 and 255.
std::optional<boost::asio::ip::tcp::endpoint> lan_peer(int n) {
  return test_support::peer_at("192.168.1." + std::to_string(n));
}

const std::string kTooMany = R"({"error":"too many attempts, try again later"})";

// The host PIN has one budget over every share's confirmation and the owner
// routes, whoever guesses: once it is spent, the right PIN is turned away
// everywhere until the window has passed; the share's password still pairs.
TEST(PairConfirm, OneHostPinBudgetAcrossSharesAndOwnerRoutes) {
  TestHost host;
  const http::Headers wrong_pin{{"x-master-pin", "000000"}};
  // Exactly kHostPinWrongGuesses wrong guesses are answered as such.
  for (std::size_t i = 0; i < ServerState::kHostPinWrongGuesses; ++i) {
    // Each guess comes from another address, so no single peer's budget runs out and the host
    // PIN's budget is what ends up spent. The numbers used here must stay below the 100 and 200
    // used afterwards for newcomers.
    const auto from = lan_peer(static_cast<int>(i));
    // Rotates through the three places that take the host PIN: i = 0 guesses on the local share, 1
    // on the remote share, 2 on an owner route, then again from the start. The owner route answers
    // a wrong PIN with 403, the confirmations with 401.
    const auto answer = i % 3 == 0   ? confirm_from(host, kLocalShare, "999999", from)
                        : i % 3 == 1 ? confirm_from(host, kRemoteShare, "999999", from)
                                     : host.call("GET", "/api/v1/owner/devices", wrong_pin, "", Exposure::Lan, from);
    ASSERT_EQ(answer.status, i % 3 == 2 ? 403 : 401) << "guess " << i;
  }
  // The first guess over the budget, again from a new address, is turned away before it is judged
  // wrong.
  EXPECT_EQ(confirm_from(host, kLocalShare, "999999", lan_peer(100)).status, 429);
  // A peer without a wrong guess to its name, so the refusals below can come only from the shared
  // budget.
  const auto fresh = lan_peer(200);
  for (const std::string_view share : {kLocalShare, kRemoteShare}) {
    const auto blocked = confirm_from(host, share, kPin, fresh);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body, kTooMany);
  }
  const http::Headers right_pin{{"x-master-pin", std::string(kPin)}};
  EXPECT_EQ(host.call("GET", "/api/v1/owner/devices", right_pin, "", Exposure::Lan, fresh).body, kTooMany);
  // The host PIN's budget does not cover share passwords, so clients that know one can still pair
  // while the PIN is blocked.
  EXPECT_EQ(confirm_from(host, kLocalShare, "open sesame", fresh).status, 200);

  host.clock().advance(ServerState::kWrongPinWindow);
  EXPECT_EQ(confirm_from(host, kRemoteShare, kPin, fresh).status, 200);
  EXPECT_EQ(host.call("GET", "/api/v1/owner/devices", right_pin, "", Exposure::Lan, fresh).status, 200);
}

// Every refusal of a spent budget says when a try counts again: the
// seconds until the budget's oldest charged attempt leaves the window.
TEST(PairConfirm, ASpentBudgetAnswersRetryAfterTheSecondsUntilItOpens) {
  using std::chrono::seconds;
  // Gives "(none)" for a missing header, so a failed comparison prints something readable and
  // absence can itself be expected.
  const auto retry_after = [](const test_support::Answer& answer) {
    const std::string* value = answer.headers.find("retry-after");
    return value ? *value : std::string("(none)");
  };
  const http::Headers right_pin{{"x-master-pin", std::string(kPin)}};
  {
    SCOPED_TRACE("host PIN");
    TestHost host;
    for (std::size_t i = 0; i < ServerState::kHostPinWrongGuesses; ++i) {
      ASSERT_EQ(confirm_from(host, kLocalShare, "999999", lan_peer(static_cast<int>(i))).status, 401);
      // Puts the first guess at 0 s and the others at 10 s, which tells apart a wait counted from
      // the oldest guess and one counted from the newest: at 25 s these would give 35 and 45.
      if (i == 0) host.clock().advance(seconds(10));
    }
    host.clock().advance(seconds(15));
    // At 25 s: the budget holds every guess it gives, and opens once the
    // oldest (made at 0 s) has aged out, at 60 s.
    const auto refused = confirm_from(host, kLocalShare, kPin, lan_peer(200));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(retry_after(refused), "35");
    const auto owner = host.call("GET", "/api/v1/owner/devices", right_pin, "", Exposure::Lan, lan_peer(200));
    EXPECT_EQ(owner.status, 429);
    EXPECT_EQ(retry_after(owner), "35");
    // Now at 59.5 s. Half a second is left, and the header rounds up to 1, so a client that waits
    // as told does not come back too early.
    host.clock().advance(std::chrono::milliseconds(34'500));
    EXPECT_EQ(retry_after(confirm_from(host, kLocalShare, kPin, lan_peer(200))), "1");
    // Exactly 60 s: the oldest guess has left the window. The guesses from 10 s still count, but
    // one free place is enough for the next try.
    host.clock().advance(std::chrono::milliseconds(500));
    EXPECT_EQ(confirm_from(host, kLocalShare, kPin, lan_peer(200)).status, 200);
  }
  {
    SCOPED_TRACE("one peer's budget");
    TestHost host;
    // These guesses share one address and one moment, so the smaller budget of that peer is the
    // one that fills.
    for (std::size_t i = 0; i < ServerState::kPeerWrongGuesses; ++i) {
      ASSERT_EQ(confirm_from(host, kRemoteShare, "999999", lan_peer(20)).status, 401);
    }
    host.clock().advance(seconds(20));
    const auto refused = confirm_from(host, kRemoteShare, kPin, lan_peer(20));
    EXPECT_EQ(refused.status, 429);
    // The guesses were made at 0 s and leave the window at 60 s, so 40 s remain at 20 s.
    EXPECT_EQ(retry_after(refused), "40");
    // The owner route reports the same wait, as both kinds of route charge the same peer budget.
    const auto owner = host.call("GET", "/api/v1/owner/devices", right_pin, "", Exposure::Lan, lan_peer(20));
    EXPECT_EQ(retry_after(owner), "40");
    // Other peers are not refused, and a wrong guess of theirs says nothing.
    const auto other = confirm_from(host, kRemoteShare, "999999", lan_peer(21));
    EXPECT_EQ(other.status, 401);
    EXPECT_EQ(retry_after(other), "(none)");
  }
  {
    SCOPED_TRACE("clients without pairing");
    TestHost host({.pairing_required = false});
    for (std::size_t i = 0; i < ServerState::kUnattendedClientsPerPeer; ++i) {
      ASSERT_EQ(host.call("POST", share_path(kLocalShare, "/pair/request")).status, 200) << i;
    }
    host.clock().advance(seconds(5));
    const auto refused = host.call("POST", share_path(kLocalShare, "/pair/request"));
    EXPECT_EQ(refused.status, 429);
    // The clients were created at 0 s; 5 s later, 55 of the 60 s are left.
    EXPECT_EQ(retry_after(refused), "55");
    EXPECT_EQ(retry_after(confirm_from(host, kLocalShare, "", test_support::peer_at("127.0.0.1"))), "55");
  }
}

// One guesser spends its own, smaller budget first and is then turned away
// on every route, while the host PIN stays open to everyone else. Requests
// through the tunnel carry no peer and count as one.
TEST(PairConfirm, APeersGuessesSpendItsOwnBudgetFirst) {
  // The guesser spends its budget with wrong PINs; other is a different party that must still get
  // in with the right one.
  struct Case {
    std::string name;
    std::optional<boost::asio::ip::tcp::endpoint> guesser;
    std::optional<boost::asio::ip::tcp::endpoint> other;
  };
  // The second row guesses from the IPv4-mapped form of lan_peer(20). The last two check the
  // tunnel against a LAN address in both directions, so neither one's guesses are charged to the
  // other.
  const Case cases[] = {
      {"lan_peer", lan_peer(20), lan_peer(21)},
      {"same_host_over_ipv6", test_support::peer_at("::ffff:192.168.1.20"), lan_peer(21)},
      {"tunnel", std::nullopt, lan_peer(21)},
      {"lan_peer_beside_the_tunnel", lan_peer(20), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    // Exactly kPeerWrongGuesses wrong guesses are answered as such.
    for (std::size_t i = 0; i < ServerState::kPeerWrongGuesses; ++i) {
      ASSERT_EQ(confirm_from(host, kRemoteShare, "999999", c.guesser).status, 401) << "guess " << i;
    }
    // Another wrong guess now answers 429 and no longer 401, so a guesser cannot learn whether it
    // was right.
    EXPECT_EQ(confirm_from(host, kRemoteShare, "999999", c.guesser).status, 429);
    const auto refused = confirm_from(host, kRemoteShare, kPin, c.guesser);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, kTooMany);
    // Skipped for the tunnel, which has no address to send: the owner call below is made with LAN
    // exposure.
    if (c.guesser) {
      EXPECT_EQ(host.call("GET", "/api/v1/owner/devices", {{"x-master-pin", std::string(kPin)}}, "", Exposure::Lan,
                          c.guesser)
                    .body,
                kTooMany);
      // The same host seen as its IPv4 address or inside IPv6 is one peer.
      EXPECT_EQ(confirm_from(host, kRemoteShare, kPin, lan_peer(20)).status, 429);
    }
    // This works only because a peer's budget is smaller than the host PIN's; if they were equal,
    // the guesser would have locked everyone out.
    EXPECT_EQ(confirm_from(host, kRemoteShare, kPin, c.other).status, 200);
  }
}

// Files a request and returns the client name the host stored for it. The answer is not used for
// the name; it is looked up among the waiting requests by the code just handed out.
std::string request_name(const TestHost& host, http::Headers headers, std::string body) {
  const auto answer =
      host.call("POST", share_path(kLocalShare, "/pair/request"), std::move(headers), std::move(body));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string code = json_of(answer).at("code");
  for (const auto& pending : host.state().pending_codes()) {
    if (pending.code == code) return pending.client_name;
  }
  // Reports a failure and returns an empty name, which matches no expected name in the table.
  ADD_FAILURE() << "no waiting request with code " << code;
  return {};
}

// Headers and body of a request, and the client name that must be stored for them.
struct NameCase {
  std::string name;
  http::Headers headers;
  std::string body;
  std::string client_name;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class RequestNames : public ::testing::TestWithParam<NameCase> {};

// A pairing request is not refused for a bad body: request_name expects 200 in every case, and
// only the stored name changes.
TEST_P(RequestNames, UnusableBodiesGiveTheDefaultName) {
  TestHost host;
  EXPECT_EQ(request_name(host, GetParam().headers, GetParam().body), GetParam().client_name);
}

const http::Headers kJsonType{{"content-type", "application/json"}};

// The plain-text row holds a usable name, yet its content type makes the body count for nothing.
// In blank_name the body contains the JSON escape \t, so the decoded name is a space, a tab and a
// space, which counts as blank. Blanks are looked at just for that decision: "  Al  " is stored
// with its spaces.
INSTANTIATE_TEST_SUITE_P(
    PairRequest, RequestNames,
    ::testing::Values(
        NameCase{"no_body", {}, "", "Device"}, NameCase{"empty_json_body", kJsonType, "", "Device"},
        NameCase{"not_json", kJsonType, "{nope", "Device"},
        NameCase{"plain_text_type", {{"content-type", "text/plain"}}, R"({"clientName":"Al"})", "Device"},
        NameCase{"number_name", kJsonType, R"({"clientName":7})", "Device"},
        NameCase{"null_name", kJsonType, R"({"clientName":null})", "Device"},
        NameCase{"blank_name", kJsonType, "{\"clientName\":\" \\t \"}", "Device"},
        NameCase{"name_kept_untrimmed", kJsonType, R"({"clientName":"  Al  "})", "  Al  "}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// Polling does not use the approval up. A client that loses an answer can ask again and gets the
// same token, not a second one.
TEST(PairRequest, PollAfterApprovalGivesTheSameTokenEveryTime) {
  TestHost host;
  test_support::LogCapture log;
  const auto requested =
      json_of(host.post_json(share_path(kLocalShare, "/pair/request"), R"({"clientName":"Al"})"));
  const std::string request_id = requested.at("requestId");
  const std::string code = requested.at("code");
  EXPECT_THAT(code, MatchesRegex("[0-9]{5}"));
  const auto infos = log.events(core::log::Level::Info, "quillet_server::handlers");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "reverse pairing requested");
  EXPECT_EQ(*infos[0].field("client"), "Al");
  // The code is logged so that it can be matched with the one the client displays; the comparison
  // also checks that both are the same.
  EXPECT_EQ(*infos[0].field("code"), code);
  EXPECT_EQ(*infos[0].field("share"), kLocalShare);

  const std::string poll = share_path(kLocalShare, "/pair/poll?requestId=" + request_id);
  EXPECT_EQ(host.call("GET", poll).body, R"({"status":"pending"})");
  // Approves on the state directly, so this test does not depend on the owner or admin routes.
  ASSERT_TRUE(host.state().approve_request(code, "2025-03-01T09:15:02Z"));
  const auto first = json_of(host.call("GET", poll));
  EXPECT_EQ(first.at("status"), "approved");
  // The whole answer is compared, token included.
  EXPECT_EQ(json_of(host.call("GET", poll)), first);
  EXPECT_TRUE(authorize_share(host.context(Exposure::Lan), first.at("token").get<std::string>(), kLocalShare,
                              Access::Read));
}

// A request answers only under its own share, as the exposure sees it, and
// only until it expires; everywhere else it is an unknown request.
TEST(PairPoll, OnlyUnderItsOwnShareAndUntilItExpires) {
  TestHost host;
  const auto local = json_of(host.call("POST", share_path(kLocalShare, "/pair/request")));
  // Made through the tunnel, unlike the first, so that the table below can mix up shares and
  // exposures in both directions.
  const auto remote =
      json_of(host.call("POST", share_path(kRemoteShare, "/pair/request"), {}, "", Exposure::Tunnel));
  // Takes the share and the ticket separately, so a request id can be polled under a share it does
  // not belong to.
  auto poll = [&](std::string_view share, const nlohmann::json& ticket, Exposure exposure = Exposure::Lan) {
    return host.call("GET", share_path(share, "/pair/poll?requestId=" + ticket.at("requestId").get<std::string>()),
                     {}, "", exposure);
  };
  const std::string unknown = R"({"error":"unknown request"})";
  struct Case {
    std::string name;
    std::string share;
    nlohmann::json ticket;
    Exposure exposure;
  };
  // The fourth row names the right share and still fails, because the local share is not visible
  // through the tunnel. All rows must give the same 404 body, so a caller cannot tell a misplaced
  // request from one that does not exist.
  const Case refused[] = {
      {"another share", std::string(kRemoteShare), local, Exposure::Lan},
      {"another share through the tunnel", std::string(kRemoteShare), local, Exposure::Tunnel},
      {"no such share", "whatever", local, Exposure::Lan},
      {"its local share through the tunnel", std::string(kLocalShare), local, Exposure::Tunnel},
      {"the other way round", std::string(kLocalShare), remote, Exposure::Lan},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = poll(c.share, c.ticket, c.exposure);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, unknown);
  }
  // The refused polls above did not disturb the requests.
  EXPECT_EQ(poll(kLocalShare, local).body, R"({"status":"pending"})");
  EXPECT_EQ(poll(kRemoteShare, remote, Exposure::Tunnel).body, R"({"status":"pending"})");

  // Advances by exactly the lifetime: a request of that age has already expired.
  host.clock().advance(ServerState::kPairingLifetime);
  EXPECT_EQ(poll(kLocalShare, local).body, unknown);
  EXPECT_EQ(poll(kRemoteShare, remote, Exposure::Tunnel).body, unknown);
  EXPECT_EQ(host.state().pending_codes().size(), 0u);
}

// The body is compared in full, so a denial carries neither a token nor a reason.
TEST(PairRequest, DeniedRequestPollsDeniedWithoutToken) {
  TestHost host;
  const auto requested = json_of(host.call("POST", share_path(kLocalShare, "/pair/request")));
  ASSERT_TRUE(host.state().deny_request(requested.at("code").get<std::string>()));
  EXPECT_EQ(host.call("GET", share_path(kLocalShare, "/pair/poll?requestId=" +
                                                         requested.at("requestId").get<std::string>()))
                .body,
            R"({"status":"denied"})");
}

// Nobody approves anything here. The request itself pairs the device, but the client goes through
// the usual steps and collects its token by polling.
TEST(PairRequest, WithoutPairingTheFirstPollIsApproved) {
  TestHost host({.pairing_required = false});
  const auto requested =
      json_of(host.call("POST", share_path(kRemoteShare, "/pair/request"), {}, "", Exposure::Tunnel));
  // Two keys, so the token is not slipped into this first answer.
  EXPECT_EQ(requested.size(), 2u);
  const auto polled =
      json_of(host.call("GET", share_path(kRemoteShare, "/pair/poll?requestId=" +
                                                            requested.at("requestId").get<std::string>())));
  EXPECT_EQ(polled.at("status"), "approved");
  EXPECT_THAT(polled.at("token").get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
}

// Tests the two caps apart: one peer on a first host, then many peers on a second host, where no
// peer comes near its own cap.
TEST(PairRequest, TooManyWaitingRequestsAnswer429) {
  TestHost host;
  auto request = [&](std::string_view share, int from) {
    return host.call("POST", share_path(share, "/pair/request"), {}, "", Exposure::Lan, lan_peer(from));
  };
  const std::string too_many = R"({"error":"too many pending requests"})";
  // One peer's allowance, on any share.
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerPeer; ++i) {
    // Alternates between the shares, which shows that a peer's allowance is counted over both and
    // not per share.
    ASSERT_EQ(request(i % 2 == 0 ? kLocalShare : kRemoteShare, 1).status, 200) << i;
  }
  EXPECT_EQ(request(kRemoteShare, 1).body, too_many);
  // The share's, full of one request per party.
  TestHost full;
  auto request_on_full = [&](std::string_view share, int from) {
    return full.call("POST", share_path(share, "/pair/request"), {}, "", Exposure::Lan, lan_peer(from));
  };
  // One request per address, so no party holds more than one and there is nothing to displace.
  for (int from = 0; from < static_cast<int>(ServerState::kWaitingRequestsPerShare); ++from) {
    ASSERT_EQ(request_on_full(kLocalShare, from).status, 200) << from;
  }
  // A newcomer, refused because the share is full and no one's extra request can give way.
  const auto refused = request_on_full(kLocalShare, 100);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, too_many);
  // The same newcomer is accepted on the other share, so the refusal above was the share's cap and
  // did not come from the peer.
  EXPECT_EQ(request_on_full(kRemoteShare, 100).status, 200);
}

// A few addresses asking again and again cannot fill a share: each new
// party takes the place of the oldest request of the party holding the
// most, while that party has more than one. Sixteen real devices get in
// beside four flooders, whose newest requests stay.
TEST(PairRequest, FloodingPartiesGiveWayToNewOnes) {
  TestHost host;
  auto request = [&](int from) {
    return host.call("POST", share_path(kLocalShare, "/pair/request"), {}, "", Exposure::Lan, lan_peer(from));
  };
  std::map<int, std::vector<std::string>> ids;
  // The flooders take turns, one request per round, until each has used its own allowance; the ids
  // are kept in order of age.
  for (int round = 0; round < static_cast<int>(ServerState::kWaitingRequestsPerPeer); ++round) {
    for (int flooder = 1; flooder <= 4; ++flooder) {
      const auto answer = request(flooder);
      ASSERT_EQ(answer.status, 200) << flooder;
      ids[flooder].push_back(json_of(answer).at("requestId").get<std::string>());
    }
  }
  std::vector<std::string> devices;
  for (int device = 100; device < 116; ++device) {
    const auto answer = request(device);
    // None of the sixteen newcomers may be refused, although the flooders asked first.
    ASSERT_EQ(answer.status, 200) << device;
    devices.push_back(json_of(answer).at("requestId").get<std::string>());
  }
  const auto poll = [&](const std::string& id) {
    return host.call("GET", share_path(kLocalShare, "/pair/poll?requestId=" + id)).status;
  };
  for (const std::string& id : devices) EXPECT_EQ(poll(id), 200);
  // Each flooder is down to its newest request.
  for (const auto& [flooder, theirs] : ids) {
    EXPECT_EQ(poll(theirs.back()), 200) << flooder;
    // The first request of a flooder was displaced while its last stayed, so the oldest gives way
    // first.
    EXPECT_EQ(poll(theirs.front()), 404) << flooder;
  }
  // Four flooders with one request each and sixteen devices make 4 + 16 = 20, which fills the
  // share exactly.
  EXPECT_EQ(host.state().pending_requests().size(), ServerState::kWaitingRequestsPerShare);
}

// Without pairing every request pairs a device at once; one peer gets only
// so many of them in a row.
TEST(PairRequest, ClientsWithoutPairingAreBoundedPerPeer) {
  // With pairing off nobody has to approve a client, so the cap per peer is what keeps one peer
  // from creating them without end.
  TestHost host({.pairing_required = false});
  for (std::size_t i = 0; i < ServerState::kUnattendedClientsPerPeer; ++i) {
    ASSERT_EQ(host.call("POST", share_path(kLocalShare, "/pair/request")).status, 200) << i;
  }
  const auto refused = host.call("POST", share_path(kLocalShare, "/pair/request"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kTooMany);
  // Confirming a session would create a client too, so it is refused from the same allowance.
  EXPECT_EQ(confirm_from(host, kLocalShare, "", test_support::peer_at("127.0.0.1")).body, kTooMany);
  // The tunnel counts as another party and has an allowance of its own.
  EXPECT_EQ(host.call("POST", share_path(kRemoteShare, "/pair/request"), {}, "", Exposure::Tunnel).status, 200);
  // The one extra client is the tunnel's; the two refused tries created none.
  EXPECT_EQ(host.state().clients().size(), ServerState::kUnattendedClientsPerPeer + 1);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
