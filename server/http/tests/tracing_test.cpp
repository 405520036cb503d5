/*
 * Checks request tracing in two ways: redacted_target() is called directly on a table of targets,
 * while whole requests go through the router of traced_router() and their events are read back
 * from a LogCapture. The routes cover a plain success, a server error, a stream that ends and a
 * stream that fails. Each capture has to be made before its request, since the events are logged
 * during the call.
 */
#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"
#include "server/http/tracing.hpp"

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using core::log::Level;
using test_support::call;
using test_support::make_request;

TEST(Tracing, SecretQueryValuesAreRedacted) {
  // The decoded name decides: %74 is "t", so %74oken is redacted yet logged as it was spelled,
  // while atoken, tokens and requestid match neither name and keep their values. A bare token
  // gains "=redacted", and the empty piece in "&&" stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a/b", "/a/b"},
      {"/a?path=x", "/a?path=x"},
      {"/m?path=v.mp4&token=s3cret", "/m?path=v.mp4&token=redacted"},
      {"/m?token=s3cret&path=v", "/m?token=redacted&path=v"},
      {"/m?token=", "/m?token=redacted"},
      {"/m?token", "/m?token=redacted"},
      {"/m?%74oken=s3cret", "/m?%74oken=redacted"},
      {"/m?tok+en=x&tokens=y&atoken=z", "/m?tok+en=x&tokens=y&atoken=z"},
      {"/m?token=a&token=b&&x=1", "/m?token=redacted&token=redacted&&x=1"},
      {"/p/poll?requestId=r-123", "/p/poll?requestId=redacted"},
      {"/p/poll?x=1&request%49d=r-123", "/p/poll?x=1&request%49d=redacted"},
      {"/p/poll?requestid=r&request_id=s", "/p/poll?requestid=r&request_id=s"},
  };
  for (const auto& [target, logged] : cases) EXPECT_EQ(redacted_target(target), logged) << target;
}

Router traced_router() {
  RouterBuilder builder;
  builder
      .get("/ok",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::with_body(200, "text/plain", "ok");
           })
      .get("/fail",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             co_return Response::with_body(500, "text/plain", "bad");
           })
      .get("/stream",
           [](Request, RouteParams) -> asio::awaitable<Response> {
             // The counter lives in the closure across pulls: the first pull yields "piece", the
             // second an empty optional, which marks the end.
             co_return Response::stream(200, {}, make_stream([n = 0]() mutable -> asio::awaitable<Pull> {
                                          if (n++ == 0) co_return std::optional<std::string>("piece");
                                          co_return std::optional<std::string>();
                                        }));
           })
      .get("/broken", [](Request, RouteParams) -> asio::awaitable<Response> {
        co_return Response::stream(200, {}, make_stream([]() -> asio::awaitable<Pull> {
                                     // The status is already 200 when this pull fails, so the
                                     // error has to be reported by the stream, not from the
                                     // status.
                                     co_return std::unexpected(std::string("disk gone"));
                                   }));
      });
  return builder.build();
}

std::vector<std::string> messages(const std::vector<core::log::Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.message);
  return out;
}

TEST(Tracing, SecretsNeverReachTheLog) {
  test_support::LogCapture capture;
  call(traced_router(),
       make_request("GET", "/ok?path=a&token=tok-in-query",
                    {{"Authorization", "Bearer tok-in-header"}, {"x-master-pin", "424242"}}));
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    const std::string line = core::log::format_line(event);
    // The last entry lacks its first letter so that it matches the header's name with or without a
    // capital.
    for (const std::string secret : {"tok-in-query", "tok-in-header", "424242", "uthorization"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  const auto started = capture.events(Level::Debug, kTraceTarget);
  ASSERT_FALSE(started.empty());
  // Stops the test on a null pointer before the next line dereferences it.
  ASSERT_NE(started.front().field("uri"), nullptr);
  EXPECT_EQ(*started.front().field("uri"), "/ok?path=a&token=redacted");
}

TEST(Tracing, EachRequestIsTracedAtDebugAndFailuresAtError) {
  struct Case {
    std::string target;
    std::vector<std::string> debug;
    std::vector<std::string> errors;
  };
  // "/missing" has no route and still gets both debug events, but no error. "/fail" gets its error
  // from the status in finish(), "/broken" from the failed pull, which also rules out "end of
  // stream".
  const std::vector<Case> cases{
      {"/ok", {"started processing request", "finished processing request"}, {}},
      {"/missing", {"started processing request", "finished processing request"}, {}},
      {"/fail", {"started processing request", "finished processing request"}, {"response failed"}},
      {"/stream", {"started processing request", "finished processing request", "end of stream"}, {}},
      {"/broken", {"started processing request", "finished processing request"}, {"response failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A new capture for each case keeps earlier requests out of the exact lists compared below.
    test_support::LogCapture capture;
    call(traced_router(), make_request("GET", c.target));
    EXPECT_EQ(messages(capture.events(Level::Debug, kTraceTarget)), c.debug);
    EXPECT_EQ(messages(capture.events(Level::Error, kTraceTarget)), c.errors);
    const auto finished = capture.events(Level::Debug, kTraceTarget);
    // Guards the indexes 0 and 1 used below, the started and the finished event.
    ASSERT_GE(finished.size(), 2u);
    EXPECT_NE(finished[1].field("status"), nullptr);
    EXPECT_NE(finished[1].field("latency"), nullptr);
    EXPECT_EQ(*finished[0].field("method"), "GET");
    EXPECT_EQ(*finished[0].field("version"), "HTTP/1.1");
  }
}

TEST(Tracing, TheDefaultFilterShowsOnlyItsErrors) {
  // value() throws if the default filter text does not parse, which fails the test at once.
  const auto filter = core::log::Filter::parse(core::log::Filter::kDefault).value();
  EXPECT_FALSE(filter.enabled(Level::Debug, kTraceTarget));
  EXPECT_TRUE(filter.enabled(Level::Error, kTraceTarget));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
