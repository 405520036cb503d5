// What crosses the tunnel in heads, and what a public client gets: hop-by-hop
// headers stay on their hop, a host's head cannot split a response, and the
// body is framed by length, chunks or the connection's end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <nlohmann/json.hpp>

#include <string>

#include "relay/log_redaction.hpp"
#include "relay/response_writing.hpp"
#include "relay/tunnel_heads.hpp"

namespace quillet::relay {
namespace {
namespace QUILLET_SOURCE_ID {

using ::testing::HasSubstr;
using ::testing::Not;

// The names in Connection count as hop-by-hop too, so X-Hop goes because the line above it lists
// it. What remains keeps its order and its spelling, and the two Cookie fields stay two pairs
// instead of being joined.
TEST(RequestHead, CarriesTheEndToEndHeadersInOrder) {
  boost::beast::http::fields headers;
  headers.insert("Host", "relay.example.org");
  headers.insert("Authorization", "Bearer abc");
  headers.insert("Connection", "keep-alive, X-Hop");
  headers.insert("X-Hop", "1");
  headers.insert("Keep-Alive", "timeout=5");
  headers.insert("Transfer-Encoding", "chunked");
  headers.insert("Expect", "100-continue");
  headers.insert("Proxy-Authorization", "Basic xyz");
  headers.insert("Cookie", "a=1");
  headers.insert("Cookie", "b=2");
  // The bytes c3 a9 are valid UTF-8 and cross as they are. A lone ff is not, and since JSON text
  // must be UTF-8 it arrives as U+FFFD instead of failing the whole head.
  headers.insert("X-Name", "caf\xc3\xa9 \xff");
  // A client's own claim to an address is dropped; the relay's is added.
  headers.insert("X-Quillet-Client-Address", "10.0.0.1");
  // Both sides are parsed before comparing, so spacing and the order of object keys do not matter,
  // while the order of the header array does.
  const auto head = nlohmann::json::parse(request_head_payload("PUT", "/api/v1/x?y=1", headers, "203.0.113.7"));
  EXPECT_EQ(head, nlohmann::json::parse(R"({"method":"PUT","path":"/api/v1/x?y=1","headers":[
      ["Host","relay.example.org"],["Authorization","Bearer abc"],["Cookie","a=1"],["Cookie","b=2"],
      ["X-Name","caf\u00e9 \ufffd"],["x-quillet-client-address","203.0.113.7"]]})"));
}

// Only names are lowered; values stay as sent, and the repeated x-a is kept as two entries, giving
// three in all.
TEST(ResponseHead, ReadsStatusAndHeadersWithLowerCaseNames) {
  auto head = parse_response_head(R"({"status":206,"headers":[["Content-Range","bytes 0-1/9"],["x-a","1"],["x-a","2"]]})");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 206u);
  ASSERT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->headers[0], (std::pair<std::string, std::string>{"content-range", "bytes 0-1/9"}));
  // A bare array of status and headers is accepted as well as the object form.
  EXPECT_TRUE(parse_response_head(R"([200,[]])").has_value());
}

// In these raw strings \r\n is still a JSON escape, so the line break exists only once the payload
// is parsed: the check has to look at decoded values. The other rows break the shape: a name that
// is empty or holds a space, a header of three parts, a status out of range, no headers, text
// after the JSON, and no JSON.
TEST(ResponseHead, RefusesHeadsThatCouldSplitOrBreakTheResponse) {
  for (const char* payload : {
           R"({"status":200,"headers":[["x","a\r\nset-cookie: evil=1"]]})",
           R"({"status":200,"headers":[["x","a\nb"]]})",
           R"({"status":200,"headers":[["bad name","v"]]})",
           R"({"status":200,"headers":[["","v"]]})",
           R"({"status":200,"headers":[["x","v","w"]]})",
           R"({"status":101,"headers":[]})",
           R"({"status":1000,"headers":[]})",
           R"({"status":200})",
           R"({"status":200,"headers":[]} {})",
           "",
       }) {
    EXPECT_FALSE(parse_response_head(payload).has_value()) << payload;
  }
}

ResponseHead head_of(unsigned status, std::vector<std::pair<std::string, std::string>> headers) {
  return ResponseHead{status, std::move(headers)};
}

TEST(ResponseFraming, LengthChunksOrTheConnectionsEnd) {
  // The arguments after the head are whether the request was a HEAD, the client's HTTP version (11
  // for 1.1) and whether its connection may be kept. The host's connection: close speaks of its
  // own hop, so keep_alive stays true, and its length wins over its transfer-encoding.
  const auto with_length = plan_response(
      head_of(200, {{"content-type", "text/plain"}, {"content-length", "12"}, {"connection", "close"},
                    {"transfer-encoding", "chunked"}, {"keep-alive", "1"}}),
      false, 11, true);
  EXPECT_EQ(with_length.framing, Framing::Length);
  EXPECT_EQ(with_length.length, 12u);
  EXPECT_TRUE(with_length.keep_alive);
  EXPECT_EQ(with_length.head, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\n\r\n");

  const auto chunked = plan_response(head_of(200, {{"content-type", "text/event-stream"}}), false, 11, false);
  EXPECT_EQ(chunked.framing, Framing::Chunked);
  EXPECT_EQ(chunked.head,
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
            "connection: close\r\n\r\n");

  // HTTP/1.0 has no chunked coding, so without a length only closing marks the body's end, and
  // keep_alive turns false although true was passed.
  const auto old_client = plan_response(head_of(200, {}), false, 10, true);
  EXPECT_EQ(old_client.framing, Framing::UntilClose);
  EXPECT_FALSE(old_client.keep_alive);

  // A HEAD answer announces the length a GET would have, yet no body follows.
  const auto head_request = plan_response(head_of(200, {{"content-length", "1048576"}}), true, 11, true);
  EXPECT_EQ(head_request.framing, Framing::None);
  EXPECT_THAT(head_request.head, HasSubstr("content-length: 1048576\r\n"));
  EXPECT_EQ(plan_response(head_of(304, {}), false, 11, true).framing, Framing::None);
  EXPECT_EQ(plan_response(head_of(204, {}), false, 11, true).framing, Framing::None);

  // Lengths that disagree frame nothing: the body is chunked instead.
  const auto disagreeing =
      plan_response(head_of(200, {{"content-length", "5"}, {"content-length", "6"}}), false, 11, true);
  EXPECT_EQ(disagreeing.framing, Framing::Chunked);
  EXPECT_THAT(disagreeing.head, Not(HasSubstr("content-length")));
  // A status with no standard reason phrase gets the word Status; the 20 characters compared run
  // up to the carriage return.
  EXPECT_EQ(plan_response(head_of(299, {}), false, 11, true).head.substr(0, 20), "HTTP/1.1 299 Status\r");
  // Chunk sizes are written in hexadecimal: 4096 is 1000.
  EXPECT_EQ(chunk_size_line(4096), "1000\r\n");
}

TEST(LogRedaction, SecretsInTheQueryAreNeverLogged) {
  EXPECT_EQ(loggable_target("/h/x/api/v1/shares/1/media/stream?path=/a.mp4&token=abc123"),
            "/h/x/api/v1/shares/1/media/stream?path=/a.mp4&token=[redacted]");
  EXPECT_EQ(loggable_target("/api/tv/pair?sessionId=s-1&code=123456"),
            "/api/tv/pair?sessionId=[redacted]&code=[redacted]");
  // Names are matched after percent-decoding (%74 is t) and without regard to case, but logged as
  // they were spelled. The last token has no equals sign, so there is no value to hide.
  EXPECT_EQ(loggable_target("/x?%74oken=abc&TOKEN=def&Pin=1&password=p&token"),
            "/x?%74oken=[redacted]&TOKEN=[redacted]&Pin=[redacted]&password=[redacted]&token");
  // The first equals sign ends the name, so this token=1 is part of path's value and stays.
  EXPECT_EQ(loggable_target("/x?path=/token=1"), "/x?path=/token=1");
  EXPECT_EQ(loggable_target("/plain/path"), "/plain/path");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::relay
