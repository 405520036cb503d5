/*
 * Sends requests through complete routers and checks which method, path and exposure lead to which
 * answer. A table covers status, allow header, body and content type, with a new TestHost for each
 * row so that no state carries over. The tests after it cover what one row cannot express: equal
 * answers across exposures, the pairing setting, CORS headers, and how long the router keeps the
 * server state alive.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_host.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::kLocalShare;
using test_support::kPin;
using test_support::kRemoteShare;
using test_support::TestHost;

// Bodies are compared as text, so the order of keys and the lack of spaces are part of the
// expectation.
constexpr std::string_view kHealth = R"({"app":"Quillet","status":"ok","version":"0.1.0"})";
// The host is built with version "9.9.9": the answer keeps the API's own.
constexpr std::string_view kInfo =
    R"({"deviceId":"00000000-0000-4000-8000-000000000000","hostName":"host","pairingRequired":true,)"
    R"("version":"0.1.0"})";
// The local share. It is listed on the LAN and left out of the tunnel's listing.
const std::string kMovies =
    R"({"id":"11111111-1111-4111-8111-111111111111","name":"Movies","readOnly":false,)"
    R"("requiresPassword":true,"scope":"local","slug":"Movies"})";
// The remote share, listed on both exposures. On the LAN it comes after Movies, and the expected
// listing depends on that order.
const std::string kMusic = R"({"id":"22222222-2222-4222-8222-222222222222","name":"Music","readOnly":true,)"
                           R"("requiresPassword":true,"scope":"remote","slug":"Music"})";

// One request and the answer it must get. Headers other than allow and content-type are not
// compared.
struct RouteCase {
  std::string name;
  Exposure exposure;
  std::string method;
  std::string target;
  http::Headers headers;
  std::uint16_t status;
  std::string allow;  // empty: no "allow" header
  std::string body;
  std::string content_type;  // empty: none expected
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// RouteCase. Without it, a failure would print the parameter in a generic form instead of the
// row's name.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

// Sends the row's request with an empty body and compares every expected field, so one run reports
// all the mismatches of a row.
TEST_P(RouteTable, AnswersByMethodPathAndExposure) {
  const RouteCase& c = GetParam();
  TestHost host({.version = "9.9.9"});
  const auto answer = host.call(c.method, c.target, c.headers, "", c.exposure);
  EXPECT_EQ(answer.status, c.status);
  // find gives a null pointer for a missing header, which is turned into empty text here. An
  // absent header and an empty one therefore compare as equal.
  const std::string* allow = answer.headers.find("allow");
  EXPECT_EQ(allow ? *allow : "", c.allow);
  EXPECT_EQ(answer.body, c.body);
  const std::string* content_type = answer.headers.find("content-type");
  EXPECT_EQ(content_type ? *content_type : "", c.content_type);
}

// Owner rows send the PIN even where 404 or 405 is expected, so a missing PIN cannot be the cause
// of those answers.
const http::Headers kWithPin{{"x-master-pin", std::string(kPin)}};
const std::string kJsonMediaType = "application/json";
// Shared by the unknown share and by the local share asked for through the tunnel: status, body
// and type are the same, so the answer does not reveal that a hidden share exists.
const std::string kNoShare = R"({"error":"share not found"})";

// A path without a route gives 404 with no body or content type, while a handler's own 404 carries
// JSON; owner and admin paths through the tunnel look like the first kind. A known path with the
// wrong method gives 405 and lists the methods, so PUT on files answers GET,HEAD,DELETE. On the
// LAN, an Origin header turns an admin request into 403, preflights included, whereas a preflight
// for an unknown path through the tunnel still gets 200. Polling with an unknown request id
// reports the request, not the share.
INSTANTIATE_TEST_SUITE_P(
    ApiRouter, RouteTable,
    ::testing::Values(
        RouteCase{
            "health_top_lan", Exposure::Lan, "GET", "/health", {}, 200, "", std::string(kHealth), kJsonMediaType},
        RouteCase{"health_api_lan",
                  Exposure::Lan,
                  "GET",
                  "/api/v1/health",
                  {},
                  200,
                  "",
                  std::string(kHealth),
                  kJsonMediaType},
        RouteCase{"health_top_tunnel",
                  Exposure::Tunnel,
                  "GET",
                  "/health",
                  {},
                  200,
                  "",
                  std::string(kHealth),
                  kJsonMediaType},
        RouteCase{"health_api_tunnel",
                  Exposure::Tunnel,
                  "GET",
                  "/api/v1/health",
                  {},
                  200,
                  "",
                  std::string(kHealth),
                  kJsonMediaType},
        RouteCase{"post_health", Exposure::Lan, "POST", "/api/v1/health", {}, 405, "GET,HEAD", "", ""},
        RouteCase{"info_lan", Exposure::Lan, "GET", "/api/v1/info", {}, 200, "", std::string(kInfo), kJsonMediaType},
        RouteCase{
            "info_tunnel", Exposure::Tunnel, "GET", "/api/v1/info", {}, 200, "", std::string(kInfo), kJsonMediaType},
        RouteCase{"head_info", Exposure::Lan, "HEAD", "/api/v1/info", {}, 200, "", "", kJsonMediaType},
        RouteCase{"top_level_info_absent", Exposure::Lan, "GET", "/info", {}, 404, "", "", ""},
        RouteCase{"bare_prefix", Exposure::Lan, "GET", "/api/v1", {}, 404, "", "", ""},
        RouteCase{"shares_trailing_slash", Exposure::Lan, "GET", "/api/v1/shares/", {}, 404, "", "", ""},
        RouteCase{"shares_lan",
                  Exposure::Lan,
                  "GET",
                  "/api/v1/shares",
                  {},
                  200,
                  "",
                  R"({"shares":[)" + kMovies + "," + kMusic + "]}",
                  kJsonMediaType},
        RouteCase{"shares_tunnel_hides_local",
                  Exposure::Tunnel,
                  "GET",
                  "/api/v1/shares",
                  {},
                  200,
                  "",
                  R"({"shares":[)" + kMusic + "]}",
                  kJsonMediaType},
        RouteCase{"files_methods_in_table_order",
                  Exposure::Tunnel,
                  "PUT",
                  "/api/v1/shares/x/files",
                  {},
                  405,
                  "GET,HEAD,DELETE",
                  "",
                  ""},
        RouteCase{
            "pair_start_get", Exposure::Lan, "GET", "/api/v1/shares/x/pair/start", {}, 405, "POST", "", ""},
        RouteCase{"pair_start_local_through_tunnel",
                  Exposure::Tunnel,
                  "POST",
                  test_support::share_path(kLocalShare, "/pair/start"),
                  {},
                  404,
                  "",
                  kNoShare,
                  kJsonMediaType},
        RouteCase{"pair_request_local_through_tunnel",
                  Exposure::Tunnel,
                  "POST",
                  test_support::share_path(kLocalShare, "/pair/request"),
                  {},
                  404,
                  "",
                  kNoShare,
                  kJsonMediaType},
        RouteCase{"pair_start_unknown_share",
                  Exposure::Lan,
                  "POST",
                  "/api/v1/shares/nope/pair/start",
                  {},
                  404,
                  "",
                  kNoShare,
                  kJsonMediaType},
        RouteCase{"poll_without_request_id",
                  Exposure::Lan,
                  "GET",
                  test_support::share_path(kRemoteShare, "/pair/poll"),
                  {},
                  400,
                  "",
                  "Failed to deserialize query string: missing field `requestId`",
                  "text/plain; charset=utf-8"},
        RouteCase{"poll_unknown_request",
                  Exposure::Tunnel,
                  "GET",
                  "/api/v1/shares/any/pair/poll?requestId=r",
                  {},
                  404,
                  "",
                  R"({"error":"unknown request"})",
                  kJsonMediaType},
        RouteCase{"share_id_not_utf8",
                  Exposure::Lan,
                  "POST",
                  "/api/v1/shares/%FF/pair/start",
                  {},
                  400,
                  "",
                  "Invalid URL: Invalid UTF-8 in `id`",
                  "text/plain; charset=utf-8"},
        RouteCase{"owner_devices_lan", Exposure::Lan, "GET", "/api/v1/owner/devices", kWithPin, 200, "",
                  R"({"devices":[]})", kJsonMediaType},
        RouteCase{"owner_devices_tunnel", Exposure::Tunnel, "GET", "/api/v1/owner/devices", kWithPin, 404, "",
                  "", ""},
        RouteCase{"owner_requests_tunnel", Exposure::Tunnel, "GET", "/api/v1/owner/requests", kWithPin, 404,
                  "", "", ""},
        RouteCase{"owner_transfers_lan", Exposure::Lan, "GET", "/api/v1/owner/transfers", kWithPin, 200, "",
                  R"({"transfers":[]})", kJsonMediaType},
        RouteCase{"owner_approve_tunnel", Exposure::Tunnel, "POST", "/api/v1/owner/requests/approve",
                  kWithPin, 404, "", "", ""},
        RouteCase{"owner_approve_get", Exposure::Lan, "GET", "/api/v1/owner/requests/approve", kWithPin, 405,
                  "POST", "", ""},
        RouteCase{"admin_pairs_lan",
                  Exposure::Lan,
                  "GET",
                  "/api/v1/_admin/pairs",
                  {},
                  200,
                  "",
                  R"({"pending":[]})",
                  kJsonMediaType},
        RouteCase{"admin_pairs_tunnel", Exposure::Tunnel, "GET", "/api/v1/_admin/pairs", {}, 404, "", "", ""},
        RouteCase{
            "admin_deny_tunnel", Exposure::Tunnel, "POST", "/api/v1/_admin/pairs/deny", {}, 404, "", "", ""},
        RouteCase{"admin_pairs_with_origin", Exposure::Lan, "GET", "/api/v1/_admin/pairs",
                  http::Headers{{"origin", "http://127.0.0.1:8080"}}, 403, "",
                  R"({"error":"admin endpoints are local-only"})", kJsonMediaType},
        RouteCase{"admin_preflight_grants_nothing", Exposure::Lan, "OPTIONS", "/api/v1/_admin/pairs/approve",
                  http::Headers{{"origin", "http://evil.test"}, {"access-control-request-method", "POST"}},
                  403, "", R"({"error":"admin endpoints are local-only"})", kJsonMediaType},
        RouteCase{"preflight_unknown_path", Exposure::Tunnel, "OPTIONS", "/api/v1/nothing/here",
                  http::Headers{{"origin", "http://x.test"}, {"access-control-request-method", "GET"}}, 200,
                  "", "", ""}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// One answer serves as the reference for four requests, two paths on each of two exposures. Only
// equality is checked here; the actual text is pinned by the table.
TEST(ApiRouter, HealthIsByteIdenticalAtBothPlacesOnBothExposures) {
  TestHost host;
  const auto reference = host.call("GET", "/health").body;
  for (const Exposure exposure : {Exposure::Lan, Exposure::Tunnel}) {
    for (const char* target : {"/health", "/api/v1/health"}) {
      // The target is added to the failure message, since the loops would otherwise hide which
      // path differed.
      EXPECT_EQ(host.call("GET", target, {}, "", exposure).body, reference) << target;
    }
  }
}

// The table covers the value true through kInfo; this is the other setting. Searching for a
// fragment keeps the test independent of the other fields.
TEST(ApiRouter, InfoFollowsThePairingSetting) {
  TestHost host({.pairing_required = false});
  EXPECT_NE(host.call("GET", "/api/v1/info").body.find(R"("pairingRequired":false)"), std::string::npos);
}

// The admin request goes without an Origin header, because the table shows that one would be
// answered with 403 and the check on a successful answer would be lost.
TEST(ApiRouter, AdminAnswersCarryNoCorsGrantWhileOtherAnswersDo) {
  TestHost host;
  const auto admin = host.call("GET", "/api/v1/_admin/pairs");
  EXPECT_EQ(admin.status, 200);
  EXPECT_FALSE(admin.headers.contains("access-control-allow-origin"));
  // Sends an Origin, as a browser would for a cross-origin request, and expects the wildcard, not
  // an echo of that origin.
  const auto shares = host.call("GET", "/api/v1/shares", {{"origin", "http://x.test"}});
  // An ASSERT, because the next line dereferences the pointer that find returns.
  ASSERT_NE(shares.headers.find("access-control-allow-origin"), nullptr);
  EXPECT_EQ(*shares.headers.find("access-control-allow-origin"), "*");
}

// The router keeps the state alive, and so does each request in flight.
TEST(ApiRouter, KeepsItsOwnReferenceToTheState) {
  // Watches the state without keeping it alive, so expired() tells whether anyone else still owns
  // it.
  std::weak_ptr<ServerState> weak;
  // Declared outside the block, with an empty router as its first value, so that it outlives the
  // local state handle.
  http::Router router = http::RouterBuilder().build();
  {
    // The state starts without shares, which is why the listing below is empty.
    auto state = ServerState::create(test_support::make_info(), {});
    weak = state;
    // Moving the handle in leaves the test without a reference of its own. A copy would live until
    // the end of the block and then go too, but the move makes the handover plain.
    router = build_router(std::move(state), Exposure::Tunnel);
  }
  // The block has ended, so what still holds the state is the router.
  EXPECT_FALSE(weak.expired());
  // Goes beyond expired(): the router must still be able to answer from the state after its
  // creator has let go.
  EXPECT_EQ(test_support::call(router, test_support::make_request("GET", "/api/v1/shares")).body,
            R"({"shares":[]})");
  // Replacing the router destroys the old one and with it the last reference. The call above has
  // already finished, so no request is in flight to hold the state; a reference left behind
  // anywhere would make the final check fail.
  router = http::RouterBuilder().build();
  EXPECT_TRUE(weak.expired());
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
