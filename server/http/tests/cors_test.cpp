#include <gtest/gtest.h>

#include <atomic>

#include "server/http/cors.hpp"
#include "server/http/health.hpp"
#include "server/http/router.hpp"
#include "server/http/tests/test_support.hpp"

namespace quillet::server::http {
namespace {

using testing::call;
using testing::make_request;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string header(const testing::Answer& answer, std::string_view name) {
  const std::string* value = answer.headers.find(name);
  return value ? *value : "<none>";
}

bool has_cors_header(const testing::Answer& answer) {
  for (const Header& h : answer.headers) {
    if (h.name.starts_with("access-control-")) return true;
  }
  return false;
}

struct Counted {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    return [calls = calls](Request, RouteParams) -> asio::awaitable<Response> {
      ++*calls;
      co_return Response::with_body(200, "application/json", "{}");
    };
  }
};

// With the local administration routes (LAN) or without them (relay).
Router router_with_admin(const Counted& counted, bool admin) {
  RouterBuilder api;
  api.get("/health", health).get("/owner/devices", counted.handler());
  if (admin) api.get("/_admin/pairs", counted.handler()).post("/_admin/pairs/approve", counted.handler());
  RouterBuilder outer;
  outer.nest("/api/v1", api).get("/health", health);
  return outer.build();
}

TEST(Cors, EveryAnswerAllowsAnyOriginAndExposesAllHeaders) {
  const Counted counted;
  const Router router = router_with_admin(counted, true);
  for (const std::string target : {"/api/v1/health", "/nowhere", "/api/v1/owner/devices"}) {
    for (const bool with_origin : {true, false}) {
      SCOPED_TRACE(target + (with_origin ? " with origin" : ""));
      Headers headers;
      if (with_origin) headers.add("Origin", "http://elsewhere.example");
      const auto answer = call(router, make_request("GET", target, headers));
      EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
      EXPECT_EQ(header(answer, "access-control-expose-headers"), "*");
      EXPECT_EQ(header(answer, "vary"), kVary);
      EXPECT_EQ(header(answer, "access-control-allow-credentials"), "<none>");
      EXPECT_EQ(header(answer, "access-control-max-age"), "<none>");
      EXPECT_EQ(header(answer, "access-control-allow-methods"), "<none>");
    }
  }
}

TEST(Cors, PreflightsAreAnsweredBeforeRouting) {
  const Counted counted;
  const Router router = router_with_admin(counted, true);
  for (const std::string target : {"/api/v1/owner/devices", "/api/v1/health", "/unknown/path"}) {
    SCOPED_TRACE(target);
    const auto answer = call(router, make_request("OPTIONS", target,
                                                  {{"Origin", "http://elsewhere.example"},
                                                   {"Access-Control-Request-Method", "DELETE"},
                                                   {"Access-Control-Request-Headers", "authorization"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(answer, "access-control-allow-methods"), "*");
    EXPECT_EQ(header(answer, "access-control-allow-headers"), "*");
    EXPECT_EQ(header(answer, "vary"), kVary);
    EXPECT_EQ(header(answer, "access-control-allow-credentials"), "<none>");
    EXPECT_EQ(header(answer, "access-control-max-age"), "<none>");
  }
  EXPECT_EQ(*counted.calls, 0);
}

struct AdminCase {
  std::string name;
  bool admin_routes;  // false: the relay's router
  std::string method;
  std::string target;
  Headers headers;
  std::uint16_t status;
  std::string body;
  int handler_calls;
};

class AdminPaths : public ::testing::TestWithParam<AdminCase> {};

TEST_P(AdminPaths, AreRefusedToBrowsersAndGrantedNoCors) {
  const AdminCase& c = GetParam();
  const Counted counted;
  const auto answer =
      call(router_with_admin(counted, c.admin_routes), make_request(c.method, c.target, c.headers));
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(*counted.calls, c.handler_calls);
  EXPECT_FALSE(has_cors_header(answer));
  if (c.status == 403) {
    EXPECT_EQ(header(answer, "content-type"), "application/json");
  }
}

const Headers kOrigin{{"origin", "http://evil.example"}};
const Headers kPreflight{{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}};
const Headers kPreflightNoOrigin{{"access-control-request-method", "POST"}};
constexpr std::string_view kRefusal = R"({"error":"admin endpoints are local-only"})";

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
        AdminCase{"WithoutOrigin", true, "GET", "/api/v1/_admin/pairs", {}, 200, "{}", 1},
        AdminCase{"UnknownAdminPath", true, "GET", "/api/v1/_admin/nothing", kOrigin, 404, "", 0},
        AdminCase{"RelayWithOrigin", false, "GET", "/api/v1/_admin/pairs", kOrigin, 404, "", 0},
        AdminCase{"RelayPreflight", false, "OPTIONS", "/api/v1/_admin/pairs", kPreflight, 404, "", 0}),
    [](const auto& info) { return info.param.name; });

TEST(Cors, OnlyTheAdminTreeIsLocalOnly) {
  EXPECT_TRUE(is_admin_path("/api/v1/_admin"));
  EXPECT_TRUE(is_admin_path("/api/v1/_admin/pairs"));
  EXPECT_FALSE(is_admin_path("/api/v1/_adminx"));
  EXPECT_FALSE(is_admin_path("/api/v1/owner/devices"));
  EXPECT_FALSE(is_admin_path("/_admin/pairs"));
}

}  // namespace
}  // namespace quillet::server::http
