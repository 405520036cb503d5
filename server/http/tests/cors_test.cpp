/*
 * Checks the CORS headers that a built Router puts on its answers, and the per-prefix rules that
 * can switch them off or refuse a request. Each test builds a router, sends requests through
 * call() and looks at the status, headers or body that come back. Handlers made by Counted share
 * one counter, which lets a test tell whether a request got as far as a handler. The rules tests
 * also pin down how a prefix moves under nest() and in which order the checks run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/cors.hpp"
#include "server/http/router.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using test_support::call;
using test_support::make_request;

// Compared as one exact string, so the order, case and spacing of the names matter.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string header(const test_support::Answer& answer, std::string_view name) {
  const std::string* value = answer.headers.find(name);
  return value ? *value : "<none>";
}

bool has_cors_header(const test_support::Answer& answer) {
  for (const Header& h : answer.headers) {
    // The comparison is case-sensitive and so relies on answers carrying lower-case names. A vary
    // header alone does not count.
    if (h.name.starts_with("access-control-")) return true;
  }
  return false;
}

struct Counted {
  // Held by pointer so that handler() can copy it into each closure: routes built from one Counted
  // add to the same number, even from inside a const object.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    // The captured pointer lives in the closure, not in the coroutine's frame, so the closure must
    // stay alive until the coroutine has finished.
    return [calls = calls](Request, RouteParams) -> asio::awaitable<Response> {
      ++*calls;
      co_return Response::with_body(200, "application/json", "{}");
    };
  }
};

asio::awaitable<Response> health(Request, RouteParams) {
  co_return Response::with_body(200, "application/json", R"({"status":"ok"})");
}

Router router_with_admin(const Counted& counted, bool admin) {
  RouterBuilder api;
  api.get("/health", health).get("/owner/devices", counted.handler());
  if (admin) api.get("/_admin/pairs", counted.handler()).post("/_admin/pairs/approve", counted.handler());
  RouterBuilder outer;
  // Nesting puts the inner routes under /api/v1, so health answers both there and at the root.
  outer.nest("/api/v1", api).get("/health", health);
  return outer.build();
}

TEST(Cors, EveryAnswerAllowsAnyOriginAndExposesAllHeaders) {
  const Counted counted;
  const Router router = router_with_admin(counted, true);
  // A plain route, a path without a route and a counted route: the headers must be the same on all
  // three.
  for (const std::string target : {"/api/v1/health", "/nowhere", "/api/v1/owner/devices"}) {
    for (const bool with_origin : {true, false}) {
      SCOPED_TRACE(target + (with_origin ? " with origin" : ""));
      Headers headers;
      // Added in one of the two passes only; the expectations do not change, so the headers may
      // not depend on the request having an Origin.
      if (with_origin) headers.add("Origin", "http://elsewhere.example");
      const auto answer = call(router, make_request("GET", target, headers));
      EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
      EXPECT_EQ(header(answer, "access-control-expose-headers"), "*");
      EXPECT_EQ(header(answer, "vary"), kVary);
      // Browsers reject a credentialed answer whose allowed origin is "*", so the two headers must
      // not appear together.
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
    // This is what a browser sends ahead of a cross-origin DELETE. None of the targets has a
    // DELETE route, and the last has no route at all, yet each must get 200.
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
  // The first target has a counted handler, so zero shows that its preflight was answered without
  // running it.
  EXPECT_EQ(*counted.calls, 0);
}

// The rules of a prefix reach the whole segments below it, the longest
// prefix's rules hold, and nesting moves the prefix along with the routes.
TEST(Cors, PathRulesCoverWholeSegmentsUnderTheirPrefix) {
  const Counted counted;
  // Declared before the routers because the admit callback keeps a reference to it.
  std::vector<std::string> admitted;
  RouterBuilder inner;
  // "/quietx" begins with the same letters as "/quiet" but is another segment, so the rules of
  // "/quiet" must not reach it.
  inner.get("/quiet", counted.handler())
      .get("/quiet/loud", counted.handler())
      .get("/quietx", counted.handler())
      .rules("/quiet", {.cors = false, .admit = {}})
      .rules("/quiet/loud", {.cors = true, .admit = [&admitted](const Request& request) {
                               admitted.push_back(std::string(request.path()));
                               return std::optional<Response>();
                             }});
  RouterBuilder outer;
  // The outer "/quiet" has the same path the inner one had before nesting; it must keep its CORS
  // headers, since the rules moved to "/api/quiet".
  outer.nest("/api", inner).get("/quiet", counted.handler());
  const Router router = outer.build();
  const Headers origin{{"origin", "http://elsewhere.example"}};
  const Headers preflight{{"origin", "http://elsewhere.example"}, {"access-control-request-method", "GET"}};

  for (const auto& [target, cors] : std::vector<std::pair<std::string, bool>>{{"/api/quiet", false},
                                                                              {"/api/quiet/nowhere", false},
                                                                              {"/api/quiet/loud", true},
                                                                              {"/api/quietx", true},
                                                                              {"/quiet", true},
                                                                              {"/api/nowhere", true}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(has_cors_header(call(router, make_request("GET", target, origin))), cors);
    const auto answer = call(router, make_request("OPTIONS", target, preflight));
    EXPECT_EQ(has_cors_header(answer), cors);
    // Where CORS is off, the same OPTIONS request gets no preflight answer and must end in some
    // status other than 200.
    EXPECT_EQ(answer.status == 200, cors);
  }
  // Two requests went to this path but one entry is expected: the GET is put to admit, the
  // preflight is not. The entry also shows that admit sees the full path, "/api" included.
  EXPECT_EQ(admitted, std::vector<std::string>({"/api/quiet/loud"}));
}

// A refusal of the rules comes after the route is found (an unknown path is
// still a 404) and before its method is looked up (a wrong method is
// refused the same way); without one the request goes on as usual.
TEST(Cors, PathRulesAdmitOnceTheRouteMatched) {
  const Counted counted;
  RouterBuilder builder;
  builder.get("/guarded/item", counted.handler())
      .rules("/guarded", {.cors = true, .admit = [](const Request& request) -> std::optional<Response> {
                            if (!request.headers.contains("x-refuse")) return std::nullopt;
                            return Response::with_body(403, "text/plain", "refused");
                          }});
  const Router router = builder.build();
  const Headers refuse{{"x-refuse", "1"}};
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::uint16_t status;
    std::string body;
  };
  for (const Case& c :
       {Case{"GET", "/guarded/item", refuse, 403, "refused"},
        Case{"PUT", "/guarded/item", refuse, 403, "refused"},
        Case{"GET", "/guarded/nothing", refuse, 404, ""}, Case{"PUT", "/guarded/item", {}, 405, ""},
        Case{"GET", "/guarded/item", {}, 200, "{}"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto answer = call(router, make_request(c.method, c.target, c.headers));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  // Of the five requests only the last, a GET without x-refuse, may reach the handler; the 403,
  // 404 and 405 answers leave the count alone.
  EXPECT_EQ(*counted.calls, 1);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
