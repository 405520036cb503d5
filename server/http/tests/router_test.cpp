/*
 * Drives routers built with RouterBuilder through in-process requests and checks status, headers
 * and body of what comes back. Handlers are small coroutines that return fixed text or count their
 * own runs, so a test can tell which handler answered and how often. A table of method and target
 * pairs covers matching against one shared router, while the other tests build their own routes.
 * Most requests go through call(); the lifetime and concurrency tests hold the awaitable from
 * handle() themselves, because they control when it starts. The last test compares
 * answer_from_head() with the answer to the whole request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "server/http/extract.hpp"
#include "server/http/router.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"
#include "server/runtime/one_shot.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using runtime::OneShot;

using test_support::call;
using test_support::make_request;

// Both the handler and the expected rows use this constant, so the table checks that the bytes
// arrive unchanged.
constexpr std::string_view kHealth = R"({"app":"Quillet","status":"ok","version":"0.1.0"})";

// The text lives in the lambda object, not in the coroutine frame, and the body reads it only once
// the awaitable is resumed. The stored handler must therefore stay alive until the coroutine it
// returned has finished.
Handler text_handler(std::string text) {
  return [text](Request, RouteParams) -> asio::awaitable<Response> {
    co_return Response::with_body(200, "text/plain", text);
  };
}

asio::awaitable<Response> health_answer(Request, RouteParams) {
  co_return Response::with_body(200, "application/json", std::string(kHealth));
}

// Answers "files:<decoded id>", or the segment's refusal.
asio::awaitable<Response> files_handler(Request, RouteParams params) {
  // The segment comes back decoded or as an error that carries its own response: "a%20b%2Fc" gives
  // "a b/c", while "%FF" is not UTF-8 and gives the 400 in the table.
  auto id = path_segment(params, "id");
  if (!id) co_return id.error().response();
  co_return Response::with_body(200, "text/plain", "files:" + *id);
}

// Routes are declared without the prefix and nested under "/api/v1", so "/shares/:id/files"
// answers at "/api/v1/shares/:id/files". GET and DELETE on that path are registered separately but
// must share one allow list.
Router api_router() {
  RouterBuilder api;
  api.get("/health", health_answer)
      .get("/shares/:id/files", files_handler)
      .delete_("/shares/:id/files", text_handler("deleted"))
      .post("/shares/:id/pair/start", text_handler("started"))
      .patch("/shares/:id/files/rename", text_handler("renamed"))
      .get("/shares/:id/files/download", text_handler("download"));
  RouterBuilder outer;
  // The same health handler is also added at the root, outside the prefix, so it is reachable by
  // two paths.
  outer.nest("/api/v1", api).get("/health", health_answer);
  return outer.build();
}

struct RouteCase {
  std::string method;
  std::string target;
  std::uint16_t status;
  std::string allow;  // empty: no allow header
  std::string body;
};

class RoutingTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTable, AnswersByMethodAndPath) {
  const RouteCase& c = GetParam();
  const auto answer = call(api_router(), make_request(c.method, c.target));
  EXPECT_EQ(answer.status, c.status);
  const std::string* allow = answer.headers.find("allow");
  // An absent header is turned into an empty string, which is how the rows say that none is
  // expected.
  EXPECT_EQ(allow ? *allow : "", c.allow);
  EXPECT_EQ(answer.body, c.body);
}

// The rows fix some rules that are easy to break. Methods are case-sensitive, so "get" is a 405,
// and HEAD is listed wherever GET is. Paths are split before decoding, so "%2F" stays inside one
// segment, and literals match undecoded, so "%68ealth" is a 404. A trailing slash makes a
// different path, and an empty segment does not fill ":id".
INSTANTIATE_TEST_SUITE_P(
    Router, RoutingTable,
    ::testing::Values(
        RouteCase{"GET", "/health", 200, "", std::string(kHealth)},
        RouteCase{"GET", "/api/v1/health", 200, "", std::string(kHealth)},
        RouteCase{"POST", "/api/v1/health", 405, "GET,HEAD", ""},
        RouteCase{"get", "/api/v1/health", 405, "GET,HEAD", ""},
        RouteCase{"OPTIONS", "/api/v1/health", 405, "GET,HEAD", ""},
        RouteCase{"PUT", "/api/v1/shares/x/files", 405, "GET,HEAD,DELETE", ""},
        RouteCase{"GET", "/api/v1/shares/x/pair/start", 405, "POST", ""},
        RouteCase{"DELETE", "/api/v1/shares/x/files", 200, "", "deleted"},
        RouteCase{"PATCH", "/api/v1/shares/x/files/rename", 200, "", "renamed"},
        RouteCase{"GET", "/api/v1/shares/abc/files", 200, "", "files:abc"},
        RouteCase{"GET", "/api/v1/shares/abc/files?path=a%2Fb", 200, "", "files:abc"},
        RouteCase{"GET", "/api/v1/shares/a%20b%2Fc/files", 200, "", "files:a b/c"},
        RouteCase{"GET", "/api/v1/shares/%C3%A9/files", 200, "", "files:\xC3\xA9"},
        RouteCase{"GET", "/api/v1/shares/%FF/files", 400, "", "Invalid URL: Invalid UTF-8 in `id`"},
        RouteCase{"GET", "/api/v1/shares/x/files/download", 200, "", "download"},
        RouteCase{"GET", "http://host:7391/api/v1/health?x=1", 200, "", std::string(kHealth)},
        // Unknown paths: empty 404, whatever the method.
        RouteCase{"GET", "/api/v1/health/", 404, "", ""}, RouteCase{"GET", "/health/", 404, "", ""},
        RouteCase{"GET", "/api/v1", 404, "", ""}, RouteCase{"GET", "/api/v1/", 404, "", ""},
        RouteCase{"GET", "/api/v1/shares", 404, "", ""},
        RouteCase{"GET", "/api/v1/shares//files", 404, "", ""},
        RouteCase{"GET", "/api/v1/shares/x/files/", 404, "", ""}, RouteCase{"GET", "//health", 404, "", ""},
        RouteCase{"GET", "/api/v1/%68ealth", 404, "", ""}, RouteCase{"POST", "/nowhere", 404, "", ""},
        RouteCase{"GET", "*", 404, "", ""}));

TEST(Router, HeadRunsTheGetHandlerAndDropsItsBody) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  RouterBuilder builder;
  builder.get("/thing", [calls](Request, RouteParams) -> asio::awaitable<Response> {
    ++*calls;
    co_return Response::with_body(200, "application/json", R"({"a":1})");
  });
  const Router router = builder.build();

  const auto head = call(router, make_request("HEAD", "/thing"));
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.streamed);
  ASSERT_NE(head.headers.find("content-type"), nullptr);
  EXPECT_EQ(*head.headers.find("content-type"), "application/json");
  ASSERT_NE(head.headers.find("content-length"), nullptr);
  // Length of the body GET would send: {"a":1} is 7 characters, although HEAD sends none of them.
  EXPECT_EQ(*head.headers.find("content-length"), "7");

  const auto get = call(router, make_request("GET", "/thing"));
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(get.body, R"({"a":1})");
}

TEST(Router, HeadOfAStreamSendsNoneOfIt) {
  auto pulled = std::make_shared<std::atomic<int>>(0);
  RouterBuilder builder;
  builder.get("/stream", [pulled](Request, RouteParams) -> asio::awaitable<Response> {
    Headers headers{{"content-length", "5"}};
    // The source counts its pulls and yields a chunk each time, so the zero checked below shows
    // the body was dropped without being read.
    co_return Response::stream(200, headers, make_stream([pulled]() -> asio::awaitable<Pull> {
                                 ++*pulled;
                                 co_return std::optional<std::string>("12345");
                               }));
  });
  const auto head = call(builder.build(), make_request("HEAD", "/stream"));
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.streamed);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(*pulled, 0);
  ASSERT_NE(head.headers.find("content-length"), nullptr);
  EXPECT_EQ(*head.headers.find("content-length"), "5");
}

TEST(Router, AThrowingHandlerAnswers500) {
  RouterBuilder builder;
  builder.get("/boom", [](Request, RouteParams) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Never reached, but co_return is what makes this lambda a coroutine. Without it the throw
    // would happen in the call itself, not while the awaitable is being awaited.
    co_return Response::empty(200);
  });
  const auto answer = call(builder.build(), make_request("GET", "/boom"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
}

TEST(Router, ALiteralSegmentWinsOverAParameter) {
  RouterBuilder builder;
  // The parameter route is registered first, so the literal cannot win merely by being added
  // earlier.
  builder.get("/shares/:id", text_handler("param")).get("/shares/special", text_handler("literal"));
  const Router router = builder.build();
  EXPECT_EQ(call(router, make_request("GET", "/shares/special")).body, "literal");
  EXPECT_EQ(call(router, make_request("GET", "/shares/other")).body, "param");
}

// The request coroutine must not depend on the Router object it came from.
TEST(Router, ARequestOutlivesTheRouterHandleItCameFrom) {
  // The temporary Router is destroyed at the end of this statement, and an awaitable does not
  // start until it is run. All the routing therefore happens after the handle is gone.
  auto task = std::make_unique<Router>(api_router())->handle(make_request("GET", "/api/v1/health"));
  Response response = test_support::run(std::move(task));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(std::get<std::string>(response.body), kHealth);
}

// Two requests on one thread: the first waits until the second has run, so a
// router that served one request at a time would never finish.
TEST(Router, ServesRequestsConcurrently) {
  auto second_ran = std::make_shared<OneShot>();
  RouterBuilder builder;
  builder
      .get("/first",
           [second_ran](Request, RouteParams) -> asio::awaitable<Response> {
             co_await second_ran->wait();
             co_return Response::with_body(200, "text/plain", "first");
           })
      .get("/second", [second_ran](Request, RouteParams) -> asio::awaitable<Response> {
        second_ran->fire();
        co_return Response::with_body(200, "text/plain", "second");
      });
  const Router router = builder.build();

  asio::io_context io;
  // Nothing runs until run_for. The first request then suspends in wait(), the second fires the
  // shared OneShot, and the first can finish.
  auto first = asio::co_spawn(io, router.handle(make_request("GET", "/first")), asio::use_future);
  auto second = asio::co_spawn(io, router.handle(make_request("GET", "/second")), asio::use_future);
  // Returns early once no work is left; the five seconds only bound a hang.
  io.run_for(std::chrono::seconds(5));
  // Must come before get(), which would block forever on a request that never finished.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(std::get<std::string>(first.get().body), "first");
  EXPECT_EQ(std::get<std::string>(second.get().body), "second");
}


// What the head alone decides is the answer handle() gives, CORS and all;
// what needs the body is left to handle(), and no handler runs for a head.
TEST(Router, AnswersFromTheHeadAsItWouldFromTheWholeRequest) {
  std::atomic<int> handled{0};
  RouterBuilder builder;
  builder
      .route(
          "POST", "/upload/:id",
          [&handled](Request, RouteParams params) -> asio::awaitable<Response> {
            // The handler makes the check again, as the whole request is its own.
            if (*params.raw("id") == "locked") co_return Response::with_body(403, "text/plain", "locked");
            // Counted only past the locked check, so a whole request for "locked" leaves the
            // counter at zero.
            ++handled;
            co_return Response::with_body(200, "text/plain", "stored");
          },
          [](const Request& head, const RouteParams& params) -> std::optional<Response> {
            // Tested before the body check, so "locked" gets the same 403 whether or not a body is
            // present.
            if (*params.raw("id") == "locked") return Response::with_body(403, "text/plain", "locked");
            // Makes a body visible to the head check show up as a decided answer, which would fail
            // the "/upload/open" case.
            if (!head.body.empty()) return Response::with_body(500, "text/plain", "saw a body");
            return std::nullopt;
          })
      .post("/plain", text_handler("plain"))
      .rules("/closed", {.cors = true, .admit = [](const Request&) -> std::optional<Response> {
                           // The rule is set on "/closed" but also covers "/closed/door" below it,
                           // so that route's own text is not sent.
                           return Response::with_body(403, "text/plain", "closed");
                         }})
      .post("/closed/door", text_handler("never"));
  const Router router = builder.build();
  const Headers origin{{"origin", "http://x.test"}};
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    // Whether the head is enough: a refusal, an unknown path, a wrong method or a preflight is
    // decided, while a route that nothing refuses is not.
    bool decided;
  };
  for (const Case& c : {Case{"POST", "/upload/locked", origin, true}, Case{"POST", "/upload/open", origin, false},
                        Case{"POST", "/nowhere", origin, true}, Case{"PUT", "/upload/open", {}, true},
                        Case{"POST", "/closed/door", {}, true}, Case{"POST", "/plain", {}, false},
                        Case{"OPTIONS", "/plain", {{"origin", "http://x.test"}, {"access-control-request-method", "POST"}},
                             true}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    test_support::LogCapture log;
    auto from_head = router.answer_from_head(make_request(c.method, c.target, c.headers));
    ASSERT_EQ(from_head.has_value(), c.decided);
    if (!c.decided) {
      // An undecided head must leave no trace event behind.
      EXPECT_TRUE(log.events(core::log::Level::Debug, "http::trace").empty());
      continue;
    }
    // Sent with a body this time, so equality also shows that the body had no influence on the
    // answer.
    const auto whole = call(router, make_request(c.method, c.target, c.headers, "a body"));
    EXPECT_EQ(from_head->status, whole.status);
    EXPECT_EQ(from_head->headers, whole.headers);
    const auto* text = std::get_if<std::string>(&from_head->body);
    EXPECT_EQ(text != nullptr ? *text : std::string(), whole.body);
  }
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
