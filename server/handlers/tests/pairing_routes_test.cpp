#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/handlers/share_gate.hpp"
#include "server/handlers/tests/handlers_test_support.hpp"

namespace quillet::server::handlers {
namespace {

using ::testing::HasSubstr;
using testing::kLocalShare;
using testing::kPin;
using testing::kRemoteShare;
using ::testing::MatchesRegex;
using testing::share_path;
using testing::TestHost;

nlohmann::json json_of(const http::testing::Answer& answer) { return nlohmann::json::parse(answer.body); }

std::string start_pairing(const TestHost& host, std::string_view share_id) {
  const auto answer = host.call("POST", share_path(share_id, "/pair/start"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json_of(answer).at("pairingId").get<std::string>();
}

std::string confirm_body(std::string_view pairing_id, std::string_view pin, std::string_view name = "Phone") {
  return nlohmann::json{{"pairingId", pairing_id}, {"pin", pin}, {"clientName", name}}.dump();
}

TEST(PairStart, AnswersSessionPinSettingAndShareName) {
  for (const bool pairing_required : {true, false}) {
    TestHost host(pairing_required);
    const auto answer = host.call("POST", share_path(kRemoteShare, "/pair/start"), {}, "", Exposure::Tunnel);
    ASSERT_EQ(answer.status, 200);
    const auto body = json_of(answer);
    EXPECT_THAT(body.at("pairingId").get<std::string>(),
                MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(body.at("pinRequired"), pairing_required);
    EXPECT_EQ(body.at("shareName"), "Music");
    EXPECT_EQ(body.size(), 3u);
  }
}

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

TEST_P(ConfirmRefusals, AnswerAndLeaveTheSessionUsable) {
  const ConfirmCase& c = GetParam();
  TestHost host;
  http::testing::LogCapture log;
  const std::string pairing_id = start_pairing(host, kLocalShare);
  nlohmann::json body{{"pairingId", c.real_session ? pairing_id : "not-a-session"}, {"clientName", "Phone"}};
  if (!c.omit_pin) body["pin"] = c.pin;
  const auto answer = host.call("POST", share_path(c.share_id, "/pair/confirm"),
                                {{"content-type", c.content_type}}, body.dump());
  EXPECT_EQ(answer.status, c.status);
  EXPECT_THAT(answer.body, HasSubstr(c.body));
  if (c.status == 401) {
    const auto warnings = log.events(core::log::Level::Warn, "quillet_server::handlers");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "pairing failed");
    EXPECT_EQ(*warnings[0].field("reason"), nlohmann::json::parse(answer.body).at("error"));
  }
  // Nothing was consumed: the session still pairs with the right PIN.
  const auto retry = host.post_json(share_path(kLocalShare, "/pair/confirm"), confirm_body(pairing_id, kPin));
  EXPECT_EQ(retry.status, 200) << retry.body;
}

const std::string kLocal(kLocalShare);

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
  const auto answer =
      host.post_json(share_path(kLocalShare, "/pair/confirm"),
                     R"({"pairingId":")" + pairing_id + R"(","pin":123456,"clientName":"P"})");
  EXPECT_EQ(answer.status, 422);
  EXPECT_THAT(answer.body, HasSubstr("pin"));
}

TEST(PairConfirm, WrongThenRightThenReusedSession) {
  TestHost host;
  http::testing::LogCapture log;
  const std::string pairing_id = start_pairing(host, kLocalShare);
  const std::string target = share_path(kLocalShare, "/pair/confirm");

  EXPECT_EQ(host.post_json(target, confirm_body(pairing_id, "000000")).status, 401);
  const auto paired = host.post_json(target, confirm_body(pairing_id, kPin, "  Phone "));
  ASSERT_EQ(paired.status, 200) << paired.body;
  const auto body = json_of(paired);
  EXPECT_EQ(body.size(), 2u);
  const std::string token = body.at("token");
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(host.state().client_name_for_token(token), "  Phone ");
  EXPECT_TRUE(authorize_share(host.router_state(Exposure::Lan), token, kLocalShare, true));

  const auto again = host.post_json(target, confirm_body(pairing_id, kPin));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"unknown pairing id"})");

  const auto infos = log.events(core::log::Level::Info, "quillet_server::handlers");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "client paired");
  EXPECT_EQ(*infos[0].field("client"), "  Phone ");
  EXPECT_EQ(*infos[0].field("share"), kLocalShare);
}

TEST(PairConfirm, SharePasswordPairsAndAnyTextPairsWhenNotRequired) {
  TestHost host;
  EXPECT_EQ(host.post_json(share_path(kLocalShare, "/pair/confirm"),
                           confirm_body(start_pairing(host, kLocalShare), "open sesame"))
                .status,
            200);
  TestHost open_host(false);
  EXPECT_EQ(open_host
                .post_json(share_path(kLocalShare, "/pair/confirm"),
                           confirm_body(start_pairing(open_host, kLocalShare), "anything"))
                .status,
            200);
}

// Eleven wrong PINs on one share within a minute close it to confirmations,
// the right PIN included, until the window has passed; other shares go on.
TEST(PairConfirm, GuessingIsCutOffWith429) {
  TestHost host;
  const std::string target = share_path(kLocalShare, "/pair/confirm");
  for (std::size_t i = 0; i <= ServerState::kShareWrongPins; ++i) {
    const auto answer = host.post_json(target, confirm_body(start_pairing(host, kLocalShare), "999999"));
    ASSERT_EQ(answer.status, 401) << "attempt " << i;
  }
  const std::string pairing_id = start_pairing(host, kLocalShare);
  const auto blocked = host.post_json(target, confirm_body(pairing_id, kPin));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, R"({"error":"too many attempts, try again later"})");
  EXPECT_EQ(host.post_json(share_path(kRemoteShare, "/pair/confirm"),
                           confirm_body(start_pairing(host, kRemoteShare), kPin))
                .status,
            200);

  host.clock().advance(ServerState::kWrongPinWindow);
  EXPECT_EQ(host.post_json(target, confirm_body(pairing_id, kPin)).status, 200);
}

std::string request_name(const TestHost& host, http::Headers headers, std::string body) {
  const auto answer =
      host.call("POST", share_path(kLocalShare, "/pair/request"), std::move(headers), std::move(body));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string code = json_of(answer).at("code");
  for (const auto& pending : host.state().pending_codes()) {
    if (pending.code == code) return pending.client_name;
  }
  ADD_FAILURE() << "no waiting request with code " << code;
  return {};
}

struct NameCase {
  std::string name;
  http::Headers headers;
  std::string body;
  std::string client_name;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class RequestNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RequestNames, UnusableBodiesGiveTheDefaultName) {
  TestHost host;
  EXPECT_EQ(request_name(host, GetParam().headers, GetParam().body), GetParam().client_name);
}

const http::Headers kJsonType{{"content-type", "application/json"}};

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

TEST(PairRequest, PollAfterApprovalGivesTheSameTokenEveryTime) {
  TestHost host;
  http::testing::LogCapture log;
  const auto requested =
      json_of(host.post_json(share_path(kLocalShare, "/pair/request"), R"({"clientName":"Al"})"));
  const std::string request_id = requested.at("requestId");
  const std::string code = requested.at("code");
  EXPECT_THAT(code, MatchesRegex("[0-9]{5}"));
  const auto infos = log.events(core::log::Level::Info, "quillet_server::handlers");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "reverse pairing requested");
  EXPECT_EQ(*infos[0].field("client"), "Al");
  EXPECT_EQ(*infos[0].field("code"), code);
  EXPECT_EQ(*infos[0].field("share"), kLocalShare);

  // The share named in the poll's path is not consulted.
  const std::string poll = "/api/v1/shares/whatever/pair/poll?requestId=" + request_id;
  EXPECT_EQ(host.call("GET", poll).body, R"({"status":"pending"})");
  ASSERT_TRUE(host.state().approve_request(code, "2025-03-01T09:15:02Z"));
  const auto first = json_of(host.call("GET", poll));
  EXPECT_EQ(first.at("status"), "approved");
  EXPECT_EQ(json_of(host.call("GET", poll)), first);
  EXPECT_TRUE(authorize_share(host.router_state(Exposure::Lan), first.at("token").get<std::string>(),
                              kLocalShare, false));
}

TEST(PairRequest, DeniedRequestPollsDeniedWithoutToken) {
  TestHost host;
  const auto requested = json_of(host.call("POST", share_path(kLocalShare, "/pair/request")));
  ASSERT_TRUE(host.state().deny_request(requested.at("code").get<std::string>()));
  EXPECT_EQ(host.call("GET", share_path(kLocalShare, "/pair/poll?requestId=" +
                                                         requested.at("requestId").get<std::string>()))
                .body,
            R"({"status":"denied"})");
}

TEST(PairRequest, WithoutPairingTheFirstPollIsApproved) {
  TestHost host(false);
  const auto requested =
      json_of(host.call("POST", share_path(kRemoteShare, "/pair/request"), {}, "", Exposure::Tunnel));
  EXPECT_EQ(requested.size(), 2u);
  const auto polled =
      json_of(host.call("GET", share_path(kRemoteShare, "/pair/poll?requestId=" +
                                                            requested.at("requestId").get<std::string>())));
  EXPECT_EQ(polled.at("status"), "approved");
  EXPECT_THAT(polled.at("token").get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
}

TEST(PairRequest, TooManyWaitingRequestsAnswer429) {
  TestHost host;
  for (std::size_t i = 0; i < ServerState::kWaitingRequestsPerShare; ++i) {
    ASSERT_EQ(host.call("POST", share_path(kLocalShare, "/pair/request")).status, 200) << i;
  }
  const auto refused = host.call("POST", share_path(kLocalShare, "/pair/request"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too many pending requests"})");
  EXPECT_EQ(host.call("POST", share_path(kRemoteShare, "/pair/request")).status, 200);
}

}  // namespace
}  // namespace quillet::server::handlers
