// The rules the handlers give the local administration paths, on a router
// built like the API's: browsers (requests with "origin") are refused there,
// and the CORS layer grants nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers/admin.hpp"
#include "server/http/router.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using http::Headers;
using test_support::call;
using test_support::make_request;

// Any header of the access-control family counts, not just the one that allows an origin. The
// comparison is case-sensitive, so it relies on header names being in lower case.
bool has_cors_header(const test_support::Answer& answer) {
  for (const http::Header& h : answer.headers) {
    if (h.name.starts_with("access-control-")) return true;
  }
  return false;
}

// The placeholder keeps a missing header distinct from one that is present but empty.
std::string header(const test_support::Answer& answer, std::string_view name) {
  const std::string* value = answer.headers.find(name);
  return value ? *value : "<none>";
}

// Counts how often a handler really ran, which shows that a refusal came before the handler and
// not from it. Copies of the pointer share one counter, so the test can still read it after the
// router has taken the handlers.
struct Counted {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  http::Handler handler() const {
    // The closure captures the pointer and not the Counted object. As the lambda is a coroutine,
    // its captures live in the closure, so the router holding it must outlive the call.
    return [calls = calls](http::Request, http::RouteParams) -> asio::awaitable<http::Response> {
      ++*calls;
      co_return http::Response::with_body(200, "application/json", "{}");
    };
  }
};

// With the local administration routes (LAN) or without them (relay); the
// rules hold for both, as build_router sets them.
http::Router router_with_admin(const Counted& counted, bool admin) {
  http::RouterBuilder api;
  // The rules are set even when no administration route follows. The owner route sits in the same
  // builder to show that they do not spread to its neighbours.
  api.get("/owner/devices", counted.handler()).rules("/_admin", admin_path_rules());
  if (admin) api.get("/_admin/pairs", counted.handler()).post("/_admin/pairs/approve", counted.handler());
  http::RouterBuilder outer;
  outer.nest("/api/v1", api);
  return outer.build();
}

const Headers kLocal{{"host", "127.0.0.1:7391"}};
// The host is a loopback address here, so a refusal can only be due to the origin.
const Headers kOrigin{{"host", "127.0.0.1:7391"}, {"origin", "http://evil.example"}};
const Headers kPreflight{
    {"host", "127.0.0.1:7391"}, {"origin", "http://evil.example"}, {"access-control-request-method", "POST"}};
// Without an origin this is an ordinary OPTIONS request and not a CORS preflight, so it passes the
// browser check and fails on the method, with 405.
const Headers kPreflightNoOrigin{{"host", "127.0.0.1:7391"}, {"access-control-request-method", "POST"}};

// One request and the whole answer expected for it. The handler count is 1 only for the case that
// is served; a refused or unknown path must leave it at 0.
struct AdminCase {
  std::string name;
  bool admin_routes;  // false: the relay's router
  std::string method;
  std::string target;
  http::Headers headers;
  std::uint16_t status;
  std::string body;
  int handler_calls;
};

class AdminPaths : public ::testing::TestWithParam<AdminCase> {};

// Each case builds its own router and counter, so the expected count needs no allowance for
// earlier cases. The CORS check applies to all of them, including the one answered with 200.
TEST_P(AdminPaths, AreRefusedToBrowsersAndGrantedNoCors) {
  const AdminCase& c = GetParam();
  const Counted counted;
  const auto answer =
      call(router_with_admin(counted, c.admin_routes), make_request(c.method, c.target, c.headers));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(*counted.calls, c.handler_calls);
  EXPECT_FALSE(has_cors_header(answer));
  // Only the 403 refusal carries a JSON body; the 404 and 405 cases expect none, so their content
  // type is not looked at.
  if (c.status == 403) {
    EXPECT_EQ(header(answer, "content-type"), "application/json");
  }
}

constexpr std::string_view kRefusal = R"({"error":"admin endpoints are local-only"})";

// The cases also fix the order of the checks. A PUT with an origin gets 403 and not 405, so the
// refusal comes before the method is judged; an unknown path gets 404 even with an origin, so the
// refusal applies only where a route exists. On the relay's router the same paths are therefore
// plain 404s, still without CORS headers.
INSTANTIATE_TEST_SUITE_P(
    Cors, AdminPaths,
    ::testing::Values(
        AdminCase{"GetWithOrigin", true, "GET", "/api/v1/_admin/pairs", kOrigin, 403, std::string(kRefusal),
                  0},
        AdminCase{"PostWithOrigin", true, "POST", "/api/v1/_admin/pairs/approve", kOrigin, 403,
                  std::string(kRefusal), 0},
        AdminCase{"WrongMethodWithOrigin", true, "PUT", "/api/v1/_admin/pairs", kOrigin, 403,
                  std::string(kRefusal), 0},
        AdminCase{"Preflight", true, "OPTIONS", "/api/v1/_admin/pairs/approve", kPreflight, 403,
                  std::string(kRefusal), 0},
        AdminCase{"PreflightWithoutOrigin", true, "OPTIONS", "/api/v1/_admin/pairs/approve",
                  kPreflightNoOrigin, 405, "", 0},
        AdminCase{"WithoutOrigin", true, "GET", "/api/v1/_admin/pairs", kLocal, 200, "{}", 1},
        AdminCase{"WithoutHost", true, "GET", "/api/v1/_admin/pairs", {}, 403, std::string(kRefusal), 0},
        AdminCase{"PostToARenamedHost", true, "POST", "/api/v1/_admin/pairs/approve",
                  Headers{{"host", "rebound.example:7391"}}, 403, std::string(kRefusal), 0},
        AdminCase{"UnknownAdminPath", true, "GET", "/api/v1/_admin/nothing", kOrigin, 404, "", 0},
        AdminCase{"RelayWithOrigin", false, "GET", "/api/v1/_admin/pairs", kOrigin, 404, "", 0},
        AdminCase{"RelayPreflight", false, "OPTIONS", "/api/v1/_admin/pairs", kPreflight, 404, "", 0}),
    [](const auto& info) { return info.param.name; });

// A page whose name was rebound to 127.0.0.1 reaches the routes from a
// loopback peer without "origin"; only its Host tells it apart.
TEST(AdminHost, OnlyLoopbackAddressesAndLocalhostAreServed) {
  // Accepted are localhost in any letter case, addresses in the 127 block written with four parts,
  // and the bracketed IPv6 loopback, each with an optional port that may be empty after the colon.
  // Names that merely begin like a loopback host are refused, and so are a trailing dot, the short
  // form of the address, an IPv4 address in brackets or mapped into IPv6, an unbracketed IPv6
  // address and a port with a non-digit.
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1:7391", true},          {"127.0.0.1", true},
      {"127.4.5.6:80", true},            {"localhost", true},
      {"LocalHost:7391", true},          {"localhost:", true},
      {"[::1]:7391", true},              {"[::1]", true},
      {"", false},                       {"rebound.example", false},
      {"rebound.example:7391", false},   {"127.0.0.1.rebound.example", false},
      {"localhost.rebound.example", false}, {"localhost.", false},
      {"192.168.1.20:7391", false},      {"[::ffff:127.0.0.1]:7391", false},
      {"::1", false},                    {"[::1", false},
      {"[::1]x", false},                 {"127.0.0.1:80x", false},
      {"localhost:7391:1", false},       {"127.1:7391", false},
      {"[127.0.0.1]", false},            {"0.0.0.0:7391", false},
  };
  // All hosts share one router and one counter, so the count is compared once, after the loop.
  const Counted counted;
  const http::Router router = router_with_admin(counted, true);
  int served = 0;
  for (const auto& [host, local] : cases) {
    SCOPED_TRACE(host);
    const auto answer = call(router, make_request("GET", "/api/v1/_admin/pairs", Headers{{"host", host}}));
    EXPECT_EQ(answer.status, local ? 200 : 403);
    if (!local) {
      EXPECT_EQ(answer.body, kRefusal);
    }
    // Eight of the 24 hosts are local, so the handler must have run exactly eight times; a refusal
    // that still reached it would raise the count.
    served += local ? 1 : 0;
  }
  EXPECT_EQ(*counted.calls, served);
}

// Only the tree under /api/v1/_admin is kept from browsers: elsewhere even
// an unknown path's answer carries the CORS headers.
TEST(Cors, OnlyTheAdminTreeIsLocalOnly) {
  // Status codes are left out on purpose of this check: some targets have no route, and only the
  // presence of CORS headers is compared.
  const Counted counted;
  const http::Router router = router_with_admin(counted, true);
  // The bare _admin path belongs to the tree though it has no route of its own. _adminx shares
  // only its first letters, so the prefix must match whole segments, and the same name outside
  // /api/v1 is not covered.
  for (const auto& [target, admin] :
       std::vector<std::pair<std::string, bool>>{{"/api/v1/_admin", true},
                                                 {"/api/v1/_admin/pairs", true},
                                                 {"/api/v1/_adminx", false},
                                                 {"/api/v1/owner/devices", false},
                                                 {"/_admin/pairs", false}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(has_cors_header(call(router, make_request("GET", target, kOrigin))), !admin);
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
