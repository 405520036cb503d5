/*
 * Checks the steps between relay payloads and HTTP messages. On the way in, parse_request_head
 * turns JSON into a head and build_http_request joins head and body into a request or refuses
 * them. On the way out, response_head reduces a response to status and header pairs, and
 * encode_response_head writes those as compact JSON in a frame. Parsing judges only the shape of
 * the JSON; methods, targets and header bytes are judged when the request is built.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/relay/limits.hpp"
#include "server/relay/messages.hpp"

namespace quillet::server::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::string_literals;

TEST(RequestHead, ParsingFollowsTheStrictRecordRules) {
  // Both the object and the positional array form are valid. Unknown members are skipped, but a
  // repeated known member, a missing one or a null in its place is refused. The last case is
  // balanced JSON 200 levels deep, which must come back as an ordinary refusal.
  const struct {
    const char* what;
    std::string payload;
    bool valid;
  } cases[] = {
      {"object", R"({"method":"GET","path":"/a?b=1","headers":[["host","x"],["a","1"]]})", true},
      {"members in any order", R"({"headers":[],"path":"/","method":"GET"})", true},
      {"unknown member skipped", R"({"method":"GET","path":"/","headers":[],"extra":{"deep":[1,2]}})", true},
      {"array form", R"(["GET","/",[["a","b"]]])", true},
      {"white space after", "{\"method\":\"GET\",\"path\":\"/\",\"headers\":[]} \t\r\n", true},
      {"no headers", R"({"method":"GET","path":"/"})", false},
      {"headers null", R"({"method":"GET","path":"/","headers":null})", false},
      {"pair of three", R"({"method":"GET","path":"/","headers":[["a","b","c"]]})", false},
      {"pair of one", R"({"method":"GET","path":"/","headers":[["a"]]})", false},
      {"number in a pair", R"({"method":"GET","path":"/","headers":[["a",1]]})", false},
      {"member twice", R"({"method":"GET","method":"PUT","path":"/","headers":[]})", false},
      {"method not text", R"({"method":1,"path":"/","headers":[]})", false},
      {"text after", R"({"method":"GET","path":"/","headers":[]}x)", false},
      {"empty", "", false},
      {"too deep", std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request_head(c.payload).has_value(), c.valid) << c.what;
  }
  // The array form is read by position: method, path, headers. Parsing leaves the case of "A"
  // alone and keeps both of its values in order.
  const auto head = parse_request_head(R"(["POST","/x",[["A","1"],["A","2"]]])");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->path, "/x");
  EXPECT_EQ(head->headers, (std::vector<std::vector<std::string>>{{"A", "1"}, {"A", "2"}}));
}

// Each header is a vector, as on the wire, not a pair; the defaults leave headers and body empty
// so that a case names only what it tests.
TunnelRequest request_of(std::string method, std::string path, std::vector<std::vector<std::string>> headers = {},
                         std::string body = {}) {
  return TunnelRequest{ReqHead{std::move(method), std::move(path), std::move(headers)}, std::move(body)};
}

TEST(RequestHead, BuildsTheHttpRequestOrRefusesIt) {
  // Methods are case-sensitive tokens, so "get" and "PURGE" build while a space or slash does not.
  // A header value may hold tabs and bytes above 0x7f, but no line feed, NUL or DEL.
  const struct {
    const char* what;
    TunnelRequest request;
    bool builds;
  } cases[] = {
      {"plain GET", request_of("GET", "/api/v1/health"), true},
      {"extension method", request_of("PURGE", "/"), true},
      {"lower-case get stays its own method", request_of("get", "/"), true},
      {"empty method", request_of("", "/"), false},
      {"method with a space", request_of("GE T", "/"), false},
      {"method with a slash", request_of("GET/", "/"), false},
      {"asterisk target", request_of("OPTIONS", "*"), true},
      {"absolute target", request_of("GET", "http://h/a?b"), true},
      {"empty target", request_of("GET", ""), false},
      {"space in target", request_of("GET", "/a b"), false},
      {"control byte in target", request_of("GET", "/a\x01"), false},
      {"relative target", request_of("GET", "a/b"), false},
      {"tab in a value", request_of("GET", "/", {{"x", "a\tb"}}), true},
      {"high bytes in a value", request_of("GET", "/", {{"x", "caf\xc3\xa9"}}), true},
      {"line feed in a value", request_of("GET", "/", {{"x", "a\nb"}}), false},
      {"NUL in a value", request_of("GET", "/", {{"x", "a\0b"s}}), false},
      {"DEL in a value", request_of("GET", "/", {{"x", "a\x7f"}}), false},
      {"empty name", request_of("GET", "/", {{"", "v"}}), false},
      {"name with a colon", request_of("GET", "/", {{"a:b", "v"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_http_request(c.request).has_value(), c.builds) << c.what;
  }

  // Header names come out in lower case, while repeated names stay separate and in order. The
  // content-length of 99 is carried as sent beside a body of five bytes; it is not worked out
  // again.
  auto built = build_http_request(request_of(
      "get", "/a?b", {{"Host", "relay"}, {"X-Twice", "1"}, {"x-twice", "2"}, {"Content-Length", "99"}}, "hello"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->method, "get");
  EXPECT_EQ(built->target, "/a?b");
  EXPECT_EQ(built->headers, (http::Headers{{"host", "relay"}, {"x-twice", "1"}, {"x-twice", "2"},
                                           {"content-length", "99"}}));
  EXPECT_EQ(built->body, "hello");
  EXPECT_EQ(built->body_state, http::BodyState::Complete);
  EXPECT_EQ(built->version, 11u);
  EXPECT_FALSE(built->peer);
}

TEST(RequestHead, BodyPastTheRouterLimitIsHandedOnAsOverTheLimit) {
  // A body of exactly kBodyLimit bytes still counts as complete, so the bound is inclusive.
  auto at_limit = build_http_request(request_of("POST", "/", {}, std::string(http::kBodyLimit, 'a')));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body_state, http::BodyState::Complete);
  auto past = build_http_request(request_of("POST", "/", {}, std::string(kRequestBodyKeep, 'a')));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->body_state, http::BodyState::OverLimit);
  // The longer body is not refused: it is cut to kBodyLimit bytes, and only body_state tells that
  // some of it is gone.
  EXPECT_EQ(past->body.size(), http::kBodyLimit);
}

TEST(ResponseHead, GroupsValuesByNameAndLeavesOutValuesThatAreNotVisibleAscii) {
  http::Response response = http::Response::empty(206);
  // The two Set-Cookie values differ in case and have another header between them, so grouping has
  // to work on the lower-case name.
  response.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"x-tab", "a\tb"},
                      {"set-cookie", "b=2"},          {"x-high", "caf\xc3\xa9"}, {"x-lf", "a\nb"},
                      {"x-ok", "~ !"}};
  const RespHead head = response_head(response);
  EXPECT_EQ(head.status, 206);
  // Names stand in the order of their first appearance, not sorted: x-tab comes before x-ok. The
  // second cookie moves up to the first, and x-high and x-lf drop out while the tab and the space
  // stay.
  EXPECT_EQ(head.headers, (std::vector<std::vector<std::string>>{{"content-type", "text/plain"},
                                                                 {"set-cookie", "a=1"},
                                                                 {"set-cookie", "b=2"},
                                                                 {"x-tab", "a\tb"},
                                                                 {"x-ok", "~ !"}}));
}

TEST(ResponseHead, IsWrittenCompactlyInAFrameOfItsKind) {
  const RelayFrame frame =
      encode_response_head(FrameKind::ResponseHead, 9, RespHead{200, {{"content-type", "text/plain"}}});
  EXPECT_EQ(frame.kind, FrameKind::ResponseHead);
  EXPECT_EQ(frame.request_id, 9u);
  // The text is compared byte for byte, so added white space or another member order fails.
  EXPECT_EQ(frame.payload, R"({"status":200,"headers":[["content-type","text/plain"]]})");
  // The value is the three characters a, quote and backslash; JSON escapes the last two, which
  // gives five characters between the quotes.
  EXPECT_EQ(encode_response_head(FrameKind::ResponseHead, 1, RespHead{404, {{"x", "a\"\\"}}}).payload,
            R"({"status":404,"headers":[["x","a\"\\"]]})");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::relay
