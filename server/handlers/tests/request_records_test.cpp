/*
 * Checks how an HTTP request becomes a typed record or a refusal carrying a status and a text. A
 * helper stages JSON requests, including ones whose body failed to arrive, and a table of them
 * goes through the required-body reader, while a second table does the same for query strings. The
 * remaining tests cover record defaults, the optional-body reader, the poll and media queries, and
 * path segments. Requests are built in memory and handed straight to the readers, so no router or
 * handler runs.
 */
#include <gtest/gtest.h>

// Reading the API's request records: the HTTP layer's extraction and the
// records' own keys and defaults.
#include "server/handlers/request_records.hpp"
#include "server/http/extract.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using http::BodyState;
using http::Headers;
using http::kBodyLimit;
using http::read_json_body;
using http::read_optional_json_body;
using http::Rejection;
using http::Request;
using http::Response;
using http::RouteParams;
using test_support::make_request;

constexpr std::string_view kJson = "application/json";
// The two prefixes tell apart text that is not JSON, refused with 400, and valid JSON that does
// not fit the record, refused with 422.
constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// Builds the POST that the body tests feed to the readers. The state and error parameters stage a
// body that was cut off or too long without needing a connection; by default the body counts as
// fully received.
Request json_request(std::string_view content_type, std::string body, BodyState state = BodyState::Complete,
                     std::string error = {}) {
  Headers headers;
  // An empty content type leaves the header out altogether, which is how the tables express a
  // request without one.
  if (!content_type.empty()) headers.add("Content-Type", std::string(content_type));
  Request request = make_request("POST", "/x", headers, std::move(body));
  // Set after make_request, so the staged outcome is what the reader sees whatever the length of
  // the body text.
  request.body_state = state;
  request.body_error = std::move(error);
  return request;
}

// The whole header collection is compared, so an additional header on a refusal would fail this
// test as well.
TEST(Extract, RefusalsAreSentAsPlainText) {
  const Response response = Rejection{415, "nope"}.response();
  EXPECT_EQ(response.status, 415);
  EXPECT_EQ(response.headers, (Headers{{"content-type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(std::get<std::string>(response.body), "nope");
}

// One row of the body table: the request to stage and the outcome to expect. Rows with status 0
// leave the text empty, since the test returns before looking at it.
struct BodyCase {
  std::string name;
  std::string content_type;
  std::string body;
  BodyState state;
  std::uint16_t status;  // 0: read
  std::string text;      // the whole refusal, or (with `prefix`) its start
  bool prefix = false;
  // Rows that leave this out search for an empty string, which find reports at position 0, so the
  // last check of the test passes for them.
  std::string also_contains{};  // a further fragment of the refusal
};

class JsonBody : public ::testing::TestWithParam<BodyCase> {};

// Each row passes the same read error text, but only the ReadError row expects to see it. The
// over-limit rows compare their text exactly, so they also show that the error text does not leak
// into other refusals.
TEST_P(JsonBody, ReadsOrRefusesAsTheHttpLayerDoes) {
  const BodyCase& c = GetParam();
  const auto confirm = read_json_body<PairConfirmBody>(
      json_request(c.content_type, c.body, c.state, "connection reset by peer"));
  if (c.status == 0) {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // body that was read.
    ASSERT_TRUE(confirm.has_value()) << confirm.error().text;
    return;
  }
  // Has to be an ASSERT: the checks below call error(), which is meaningful only once the read is
  // known to have been refused.
  ASSERT_FALSE(confirm.has_value());
  EXPECT_EQ(confirm.error().status, c.status);
  if (c.prefix) {
    EXPECT_TRUE(confirm.error().text.starts_with(c.text)) << confirm.error().text;
  } else {
    EXPECT_EQ(confirm.error().text, c.text);
  }
  EXPECT_NE(confirm.error().text.find(c.also_contains), std::string::npos) << confirm.error().text;
}

// A complete, valid body shared by the rows that vary only the content type, the state or the
// length.
const std::string kConfirm = R"({"pairingId":"p","pin":"123456","clientName":"Phone"})";
const std::string kWrongType = "Expected request with `Content-Type: application/json`";

// Rows run from accepted to refused content types, then size and read failures, then syntax
// errors, then data errors. ExactlyAtTheLimit pads with kBodyLimit - kConfirm.size() spaces,
// giving exactly kBodyLimit bytes, and is read. HandedOverWholeTooLong adds kBodyLimit spaces to
// kConfirm and gets 413 although its state is Complete, so the length itself is checked too.
// TrailingText is accepted because reading ends with the first JSON value.
INSTANTIATE_TEST_SUITE_P(
    Extract, JsonBody,
    ::testing::Values(
        BodyCase{"Plain", "application/json", kConfirm, BodyState::Complete, 0, ""},
        BodyCase{"Charset", "application/json; charset=utf-8", kConfirm, BodyState::Complete, 0, ""},
        BodyCase{"QuotedParameter", "application/json;charset=\"utf-8\"", kConfirm, BodyState::Complete, 0,
                 ""},
        BodyCase{"UpperCase", "Application/JSON", kConfirm, BodyState::Complete, 0, ""},
        BodyCase{"Suffix", "application/problem+json", kConfirm, BodyState::Complete, 0, ""},
        BodyCase{"TrailingText", "application/json", kConfirm + " and then some", BodyState::Complete, 0, ""},
        BodyCase{"NoContentType", "", kConfirm, BodyState::Complete, 415, kWrongType},
        BodyCase{"TextPlain", "text/plain", kConfirm, BodyState::Complete, 415, kWrongType},
        BodyCase{"JsonLikeSubtype", "application/jsonx", kConfirm, BodyState::Complete, 415, kWrongType},
        BodyCase{"TextJson", "text/json", kConfirm, BodyState::Complete, 415, kWrongType},
        BodyCase{"BrokenParameter", "application/json; charset", kConfirm, BodyState::Complete, 415,
                 kWrongType},
        BodyCase{"NotAscii", "application/json; x=\xC3\xA9", kConfirm, BodyState::Complete, 415, kWrongType},
        // The content type is checked before the body is looked at.
        BodyCase{"TextPlainOverLimit", "text/plain", "", BodyState::OverLimit, 415, kWrongType},
        BodyCase{"OverLimit", "application/json", kConfirm, BodyState::OverLimit, 413,
                 "Failed to buffer the request body: length limit exceeded"},
        BodyCase{"HandedOverWholeTooLong", "application/json", kConfirm + std::string(kBodyLimit, ' '),
                 BodyState::Complete, 413, "Failed to buffer the request body: length limit exceeded"},
        BodyCase{"ExactlyAtTheLimit", "application/json",
                 kConfirm + std::string(kBodyLimit - kConfirm.size(), ' '), BodyState::Complete, 0, ""},
        BodyCase{"ReadError", "application/json", "{\"pai", BodyState::ReadError, 400,
                 "Failed to buffer the request body: connection reset by peer"},
        BodyCase{"Empty", "application/json", "", BodyState::Complete, 400, std::string(kParsePrefix), true},
        BodyCase{"CutShort", "application/json", R"({"pairingId":"p",)", BodyState::Complete, 400,
                 std::string(kParsePrefix), true, " at line 1 column "},
        BodyCase{"NotJson", "application/json", "pairingId=p", BodyState::Complete, 400,
                 std::string(kParsePrefix), true},
        BodyCase{"PinAsNumber", "application/json", R"({"pairingId":"p","pin":123456,"clientName":"c"})",
                 BodyState::Complete, 422, std::string(kDataPrefix), true, "pin"},
        BodyCase{"PinNull", "application/json", R"({"pairingId":"p","pin":null,"clientName":"c"})",
                 BodyState::Complete, 422, std::string(kDataPrefix), true, "pin"},
        BodyCase{"MissingName", "application/json", R"({"pairingId":"p","pin":"1"})", BodyState::Complete,
                 422, std::string(kDataPrefix) + "missing field `clientName`", true},
        BodyCase{"TwiceGiven", "application/json", R"({"pairingId":"p","pairingId":"q","clientName":"c"})",
                 BodyState::Complete, 422, std::string(kDataPrefix) + "duplicate field `pairingId`", true},
        BodyCase{"NotAnObject", "application/json", R"("pairing")", BodyState::Complete, 422,
                 std::string(kDataPrefix), true}),
    [](const auto& info) { return info.param.name; });

// Covers what the table leaves out: defaults, unknown keys, records given as arrays, and text
// after the first value.
TEST(Extract, RecordsReadTheirKeysAndDefaults) {
  // A missing pin reads as empty text, whereas the table's PinNull row shows that an explicit null
  // is refused. The unknown key is skipped together with its nested content.
  const auto no_pin = read_json_body<PairConfirmBody>(
      json_request(kJson, R"({"pairingId":"p","clientName":"c","extra":[1,{"deep":[]}]})"));
  ASSERT_TRUE(no_pin.has_value());
  EXPECT_EQ(no_pin->pairing_id, "p");
  EXPECT_EQ(no_pin->pin, "");
  EXPECT_EQ(no_pin->client_name, "c");

  // An array fills the record by position, here first from and then to.
  const auto renamed = read_json_body<RenameBody>(json_request(kJson, R"(["a.txt","b.txt"])"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->from, "a.txt");
  EXPECT_EQ(renamed->to, "b.txt");
  // One element leaves to without a value, and that is a 422, not an empty default.
  const auto short_array = read_json_body<RenameBody>(json_request(kJson, R"(["a.txt"])"));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().status, 422);

  // The spaces around x must survive, since the reader does not trim.
  const auto deleted = read_json_body<DeleteBody>(json_request(kJson, R"({"path":" x ","other":[1,2]})"));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->path, " x ");

  // Two objects back to back: the first is read and the second ignored, so the code stays 12345.
  const auto code = read_json_body<AdminCode>(json_request(kJson, R"({"code":"12345"}{"code":"x"})"));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->code, "12345");

  const auto folder = read_json_body<CreateFolderBody>(json_request(kJson, R"({"path":7})"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().status, 422);
}

// Where the required reader would answer 415, 413, 400 or 422, the optional one yields no body.
// That differs from a body that was read but has no name: {} and a null clientName both give a
// record whose client_name is nullopt.
TEST(Extract, AnOptionalBodyReadsEveryRefusalAsNoBody) {
  struct Case {
    std::string content_type;
    std::string body;
    BodyState state;
    std::optional<std::string> expected_name;
    bool read = true;  // false: read as no body at all
  };
  const std::vector<Case> cases{
      {"application/json", R"({"clientName":"TV"})", BodyState::Complete, "TV"},
      {"application/json", R"({"clientName":null})", BodyState::Complete, std::nullopt},
      {"application/json", R"({})", BodyState::Complete, std::nullopt},
      {"", "", BodyState::Complete, std::nullopt, false},
      {"application/json", "", BodyState::Complete, std::nullopt, false},
      {"text/plain", R"({"clientName":"TV"})", BodyState::Complete, std::nullopt, false},
      {"application/json", R"({"clientName":5})", BodyState::Complete, std::nullopt, false},
      {"application/json", R"({"clientName":"TV"})", BodyState::OverLimit, std::nullopt, false},
      {"application/json", R"({"clientName":"TV"})", BodyState::ReadError, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The rows share one test, so the trace is what identifies the failing one.
    SCOPED_TRACE(c.content_type + " " + c.body);
    const auto body = read_optional_json_body<PairRequestBody>(json_request(c.content_type, c.body, c.state));
    // A mismatch here ends the whole test, leaving later rows unchecked; a wrong name below lets
    // the loop go on.
    ASSERT_EQ(body.has_value(), c.read);
    if (body) {
      EXPECT_EQ(body->client_name, c.expected_name);
    }
  }
}

struct QueryCase {
  std::string target;
  std::string path;     // read_path_query's path, when it reads
  std::string refusal;  // empty: reads
};

class PathQueries : public ::testing::TestWithParam<QueryCase> {};

// Feeds each target through read_path_query. A refusal must be a 400 with exactly the given text,
// while a successful read is judged by its path alone.
TEST_P(PathQueries, ReadFormEncodedText) {
  const QueryCase& c = GetParam();
  const auto query = read_path_query(make_request("GET", c.target));
  if (c.refusal.empty()) {
    ASSERT_TRUE(query.has_value()) << query.error().text;
    EXPECT_EQ(query->path, c.path);
  } else {
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().status, 400);
    EXPECT_EQ(query.error().text, c.refusal);
  }
}

// A plus sign becomes a space and %2B a plus. The byte FF is not valid UTF-8 and turns into
// U+FFFD, written here as EF BF BD, while incomplete escapes such as 100% stay as they are. Keys
// are decoded too, so p%61th means path. Only the first equals sign splits a pair, so path=a=b
// gives a=b. A missing path reads as empty, but a second one is refused even without a value.
INSTANTIATE_TEST_SUITE_P(
    Extract, PathQueries,
    ::testing::Values(
        QueryCase{"/files", "", ""}, QueryCase{"/files?", "", ""}, QueryCase{"/files?path=a+b", "a b", ""},
        QueryCase{"/files?path=a%2Bb", "a+b", ""}, QueryCase{"/files?path=dir%2Fsub%20x", "dir/sub x", ""},
        QueryCase{"/files?path=%FFok", "\xEF\xBF\xBDok", ""}, QueryCase{"/files?path=100%", "100%", ""},
        QueryCase{"/files?path=%zz", "%zz", ""}, QueryCase{"/files?path", "", ""},
        QueryCase{"/files?path=a=b", "a=b", ""}, QueryCase{"/files?&&other=1&path=z&", "z", ""},
        QueryCase{"/files?p%61th=encoded-key", "encoded-key", ""},
        QueryCase{"/files?path=a&path=b", "", "Failed to deserialize query string: duplicate field `path`"},
        QueryCase{"/files?path=a&path", "", "Failed to deserialize query string: duplicate field `path`"}));

// Unlike path, requestId is mandatory, and a missing one is refused.
TEST(Extract, PollAndMediaQueries) {
  EXPECT_EQ(read_poll_query(make_request("GET", "/poll")).error().text,
            "Failed to deserialize query string: missing field `requestId`");
  // Keys are case-sensitive: requestid counts as an unknown key, so the refusal is the same as for
  // no query at all.
  EXPECT_EQ(read_poll_query(make_request("GET", "/poll?requestid=1")).error().text,
            "Failed to deserialize query string: missing field `requestId`");
  EXPECT_EQ(read_poll_query(make_request("GET", "/poll?requestId=1&requestId=2")).error().text,
            "Failed to deserialize query string: duplicate field `requestId`");
  EXPECT_EQ(read_poll_query(make_request("GET", "/poll?requestId=r-1")).value().request_id, "r-1");

  // A token that is present but empty stays distinct from an absent one: the first gives an
  // optional holding empty text, the second nullopt.
  const auto empty_token = read_media_query(make_request("GET", "/stream?path=v.mp4&token="));
  ASSERT_TRUE(empty_token.has_value());
  EXPECT_EQ(empty_token->path, "v.mp4");
  EXPECT_EQ(empty_token->token, std::optional<std::string>(""));
  // Even without a query string the media query reads, with an empty path and no token.
  const auto no_token = read_media_query(make_request("GET", "/stream"));
  ASSERT_TRUE(no_token.has_value());
  EXPECT_EQ(no_token->path, "");
  EXPECT_EQ(no_token->token, std::nullopt);
  EXPECT_EQ(read_media_query(make_request("GET", "/stream?token=a&token=b")).error().text,
            "Failed to deserialize query string: duplicate field `token`");
}

// Decoding happens per parameter, so a%2Fb%20c gives a slash inside one segment. C3 opens a
// two-byte UTF-8 sequence that never finishes, and here that is a 400 naming the parameter,
// whereas query values get a replacement character.
TEST(Extract, PathSegmentsArePercentDecoded) {
  RouteParams params;
  params.add("id", "a%2Fb%20c");
  params.add("bad", "%C3");
  EXPECT_EQ(http::path_segment(params, "id").value(), "a/b c");
  EXPECT_EQ(http::path_segment(params, "bad").error(),
            (Rejection{400, "Invalid URL: Invalid UTF-8 in `bad`"}));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
