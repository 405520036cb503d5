/*
 * Pins how JSON from other hosts is read into the join records and what they look like when
 * written again. The tables go through check_cases, which reads a body as the record type and
 * compares the text written back, so one expected string shows defaults, dropped members and
 * member order together. The last two tests stand apart from the tables: one bounds the nesting
 * depth, the other writes records built in code.
 */
#include "desktop/join/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillet::desktop::join {
namespace {
namespace QUILLET_SOURCE_ID {

// One body read as a record, then written back: the written text, or none
// when the body must be refused.
struct Case {
  // Views are enough here because the tables are made of string literals, which last as long as
  // the program.
  std::string_view body;
  std::optional<std::string_view> written;
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // All cases share the same checks, so the body is what tells a failing case from the others.
    SCOPED_TRACE(std::string(c.body));
    const auto read = core::read_json_record<T>(c.body);
    if (!c.written) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    // ASSERT returns from this function, so the cases after a failing one are not run.
    ASSERT_TRUE(read.has_value()) << read.error().with_path();
    const auto text = core::write_json_record(*read);
    ASSERT_TRUE(text.has_value());
    // The comparison is on exact text, so member order and written nulls count: {"id":"a"} has to
    // come back with an empty name, scope "local" and token null.
    EXPECT_EQ(*text, *c.written);
  }
}

TEST(JoinRecords, SharesFromAnotherHost) {
  // A missing name or scope takes its default, but null is refused for both, and `id` must be
  // there. Unknown members are dropped, so "Id" beside "id" does no harm, while "id" twice is
  // refused. An array fills the members in the order id, name, scope, token, and a fifth element
  // is refused. The scope may be any text.
  check_cases<std::vector<JoinShare>>({
      {R"([{"id":"a"}])", R"([{"id":"a","name":"","scope":"local","token":null}])"},
      // The server's extra members are dropped; a listed share has no token.
      {R"([{"id":"a","name":"Photos","slug":"photos","readOnly":true,"requiresPassword":false,"scope":"remote"}])",
       R"([{"id":"a","name":"Photos","scope":"remote","token":null}])"},
      {R"([{"id":"a","scope":"anything"}])", R"([{"id":"a","name":"","scope":"anything","token":null}])"},
      {R"([{"id":"a","scope":null}])", std::nullopt},
      {R"([{"id":"a","name":null}])", std::nullopt},
      {R"([{"name":"no id"}])", std::nullopt},
      {R"([{"ID":"a"}])", std::nullopt},  // names are case-sensitive
      {R"([{"id":"a","Id":"b"}])", R"([{"id":"a","name":"","scope":"local","token":null}])"},
      {R"([{"id":"a","id":"b"}])", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"([["a","n","remote","t"]])", R"([{"id":"a","name":"n","scope":"remote","token":"t"}])"},
      {R"([["a","n","remote","t","extra"]])", std::nullopt},
  });
  // `shares` has no default, so {} is refused like null. White space around the body is accepted,
  // other text after it is not.
  check_cases<SharesResp>({
      {R"({"shares":[]})", R"({"shares":[]})"},
      {R"({"shares":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"shares":[{"id":"a"},{"name":"x"}]})", std::nullopt},  // one bad entry spoils the list
      {R"({"shares":[]} x)", std::nullopt},
      {" {\"shares\":[]}\r\n\t ", R"({"shares":[]})"},
  });
}

TEST(JoinRecords, MediaItems) {
  // A missing size reads as 0. The largest accepted size is 18446744073709551615, the top of an
  // unsigned 64-bit number; one more is refused rather than wrapped. 1e3 is refused too, although
  // it is a whole number.
  check_cases<MediaResp>({
      {R"({"items":[{"name":"a.mp4","path":"v/a.mp4","type":"video","modifiedAt":"2024-01-01T00:00:00Z"}]})",
       R"({"items":[{"name":"a.mp4","path":"v/a.mp4","type":"video","size":0}]})"},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":18446744073709551615}]})",
       R"({"items":[{"name":"a","path":"a","type":"x","size":18446744073709551615}]})"},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":18446744073709551616}]})", std::nullopt},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":-1}]})", std::nullopt},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":1.5}]})", std::nullopt},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":1e3}]})", std::nullopt},
      {R"({"items":[{"name":"a","path":"a","type":"x","size":null}]})", std::nullopt},
      {R"({"items":[{"name":"a","path":"a"}]})", std::nullopt},
      {R"({"items":null})", std::nullopt},
  });
}

TEST(JoinRecords, AccessRequestsAndPolls) {
  // Written members follow the record's order, not the body's. A number is not turned into text,
  // so the code 123456 without quotes is refused.
  check_cases<PairRequest>({
      {R"({"code":"123456","requestId":"r1","extra":{"deep":[1,2,{}]}})", R"({"requestId":"r1","code":"123456"})"},
      {R"({"requestId":"r1","code":123456})", std::nullopt},
      {R"({"requestId":"r1"})", std::nullopt},
      {R"(["r1","c"])", R"({"requestId":"r1","code":"c"})"},
      {R"(["r1"])", std::nullopt},
  });
  // An absent token and a null one read alike. "approved" without a token is still a valid record,
  // so a caller has to check the token itself.
  check_cases<PairPollResp2>({
      {R"({"status":"pending"})", R"({"status":"pending","token":null})"},
      {R"({"status":"approved","token":null})", R"({"status":"approved","token":null})"},
      {R"({"status":"approved","token":"t"})", R"({"status":"approved","token":"t"})"},
      {R"({"status":null})", std::nullopt},
  });
  check_cases<PairStartResp>({
      {R"({"sessionId":"s"})", std::nullopt},
      {R"({"sessionId":"s","code":7})", std::nullopt},
  });
}

TEST(JoinRecords, PhonePairingPolls) {
  // `host` may be absent or null, but inside it a null name or null shares is refused. An empty
  // array counts as a host with no members given, which works because each of them has a default;
  // ["r1"] as a PairRequest fails because `code` has none.
  check_cases<PairPollResp>({
      {R"({"status":"waiting"})", R"({"status":"waiting","host":null})"},
      {R"({"status":"waiting","host":null})", R"({"status":"waiting","host":null})"},
      {R"({"status":"claimed","host":{}})",
       R"({"status":"claimed","host":{"name":"","localBase":null,"relayBase":null,"token":null,"shares":[]}})"},
      // Empty texts stay empty texts.
      {R"({"status":"claimed","host":{"name":"Phone","localBase":"","relayBase":"https://r","token":"",)"
       R"("shares":[{"id":"s","token":"t"}]}})",
       R"({"status":"claimed","host":{"name":"Phone","localBase":"","relayBase":"https://r","token":"",)"
       R"("shares":[{"id":"s","name":"","scope":"local","token":"t"}]}})"},
      {R"({"status":"claimed","host":{"shares":null}})", std::nullopt},
      {R"({"status":"claimed","host":{"shares":[{"name":"no id"}]}})", std::nullopt},
      {R"({"status":"claimed","host":{"name":null}})", std::nullopt},
      {R"({"status":"claimed","host":[]})", R"({"status":"claimed","host":{"name":"","localBase":null,)"
                                            R"("relayBase":null,"token":null,"shares":[]}})"},
  });
}

TEST(JoinRecords, DepthLimit) {
  // nested(2) gives {"status":"x","extra":[[]]}, so the brackets sit one level inside the object.
  const auto nested = [](int depth) {
    return R"({"status":"x","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The depth is in a member the record drops, so the limit holds for skipped values as well. The
  // two calls only bound it: 120 brackets pass, 200 do not.
  EXPECT_TRUE(core::read_json_record<PairPollResp2>(nested(120)).has_value());
  EXPECT_FALSE(core::read_json_record<PairPollResp2>(nested(200)).has_value());
}

TEST(JoinRecords, WrittenRecords) {
  EXPECT_EQ(core::write_json_record(DiscoveredHost{"Office", "http://10.0.0.2:7391", "remote"}).value(),
            R"({"name":"Office","base":"http://10.0.0.2:7391","scope":"remote"})");
  EXPECT_EQ(core::write_json_record(TvPairStart{"s", "c", "<svg/>"}).value(),
            R"({"sessionId":"s","code":"c","qrSvg":"<svg/>"})");
  // The default scope belongs to the type, so a share built in code starts with it too.
  EXPECT_EQ(JoinShare{}.scope, "local");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop::join
