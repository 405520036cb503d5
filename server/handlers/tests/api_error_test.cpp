/*
 * Pins down how core errors and small JSON answers turn into HTTP responses. A table of errors
 * goes through ApiError::from_core, which gives a status and a message; where the status is 500,
 * the client reads a fixed text and the real cause goes to the log, which a LogCapture collects.
 * The other tests compare whole bodies as strings, so key order, spacing and escaping count too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/handlers/api_error.hpp"
#include "server/handlers/host_info.hpp"
#include "core/log.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/log_capture.hpp"

namespace quillet::server::handlers {
namespace {
namespace QUILLET_SOURCE_ID {

using core::CoreError;
using core::log::Level;

struct MappingCase {
  std::string name;
  CoreError error;
  std::uint16_t status;
  std::string message;
  bool logged;
};

class CoreErrorMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(CoreErrorMapping, GivesTheFixedAnswerAndLogsOnlyInternalFailures) {
  const MappingCase& c = GetParam();
  // The capture has to exist before from_core runs, since the conversion itself writes the event.
  test_support::LogCapture capture;
  const ApiError api = ApiError::from_core(c.error);
  EXPECT_EQ(api.status, c.status);
  EXPECT_EQ(api.message, c.message);
  const auto events = capture.events();
  if (!c.logged) {
    EXPECT_TRUE(events.empty());
    return;
  }
  // Stops the test on failure, as events[0] on an empty list would be undefined.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "quillet_server::error");
  EXPECT_EQ(events[0].message, "internal error");
  ASSERT_NE(events[0].field("error"), nullptr);
  // What is kept from the client must be in the log: the answer says "internal error", while this
  // field holds the error's own message.
  EXPECT_EQ(*events[0].field("error"), c.error.message());
}

// Details pass through for some errors and not for others: auth("wrong pin") answers "wrong pin",
// but invalid_path drops its text for the fixed "invalid path". The names become test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    ApiError, CoreErrorMapping,
    ::testing::Values(
        MappingCase{"PathEscape", CoreError::path_escape(), 403, "path escapes the shared folder", false},
        MappingCase{"NotFound", CoreError::not_found(), 404, "not found", false},
        MappingCase{"NotPermitted", CoreError::not_permitted("share is read-only"), 403, "share is read-only",
                    false},
        MappingCase{"InvalidPath", CoreError::invalid_path("bad \\0 byte"), 400, "invalid path", false},
        MappingCase{"Auth", CoreError::auth("wrong pin"), 401, "wrong pin", false},
        MappingCase{"Config", CoreError::config("no folder"), 500, "internal error", true},
        MappingCase{"Io", CoreError::io(std::make_error_code(std::errc::io_error), "disk on fire"), 500,
                    "internal error", true},
        MappingCase{"TomlDe", CoreError::toml_de("bad toml"), 500, "internal error", true},
        MappingCase{"TomlSer", CoreError::toml_ser("toml"), 500, "internal error", true},
        MappingCase{"Sqlite", CoreError::sqlite("database is locked"), 500, "internal error", true},
        MappingCase{"Json", CoreError::json("bad json"), 500, "internal error", true}),
    [](const auto& info) { return info.param.name; });

TEST(ApiError, IsSentAsAOneKeyJsonObject) {
  const http::Response response = ApiError(409, "say \"hi\"\n").response();
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.headers, (http::Headers{{"content-type", "application/json"}}));
  // In the raw string \n is a backslash and an n, so the newline must arrive escaped.
  EXPECT_EQ(std::get<std::string>(response.body), R"({"error":"say \"hi\"\n"})");
  EXPECT_EQ(ApiError::bad_request("x"), ApiError(400, "x"));
  EXPECT_EQ(ApiError::forbidden("y"), ApiError(403, "y"));
}

TEST(ApiError, JsonAnswersAreCompactWithSortedKeys) {
  nlohmann::json value;
  value["zeta"] = 1;
  value["Alpha"] = nlohmann::json::array({true, nullptr});
  // \xFF is not valid UTF-8, on which a strict dump throws; the body must carry U+FFFD, the bytes
  // EF BF BD, in its place. "Alpha" comes first because capitals sort before small letters by byte
  // value.
  value["beta"] = {{"y", "\xFF"}, {"x", 2.5}};
  const http::Response response = json_response(value, 201);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.headers, (http::Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(std::get<std::string>(response.body),
            "{\"Alpha\":[true,null],\"beta\":{\"x\":2.5,\"y\":\"\xEF\xBF\xBD\"},\"zeta\":1}");
}

TEST(ApiError, HealthAnswer) {
  const http::Response response = health_answer();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (http::Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(std::get<std::string>(response.body), R"({"app":"Quillet","status":"ok","version":"0.1.0"})");
}

TEST(ApiError, InfoAnswer) {
  // The version is the program's own, not the one the state was built with.
  const http::Response response = host_info_answer(ServerInfo{"Den \"PC\"", "d-1", "9.9.9", "123456", false});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (http::Headers{{"content-type", "application/json"}}));
  // The fourth value, 123456, must not show up: an answer with it would fail this exact
  // comparison.
  EXPECT_EQ(std::get<std::string>(response.body),
            R"({"deviceId":"d-1","hostName":"Den \"PC\"","pairingRequired":false,"version":"0.1.0"})");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::handlers
