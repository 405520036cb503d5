/*
 * Checks reading and writing of JSON records against small record types declared here. The record
 * types are plain structs, and the specializations that follow tell the library their keys, enum
 * spellings and per-member rules, so the templates under test need nothing else from them. Read
 * tests feed text to read_json_record and compare either the resulting value or the error's
 * message, kind and member path. Write tests compare the exact bytes that come back, and one reads
 * them in again to prove the round trip. The order of members in a descriptor matters to both
 * halves: it fixes the output order and the meaning of positions in the array form.
 */
#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace json_record_test {

// The enumerators are capitalised while their JSON spellings are lower case, so a case can show
// that "Remote" is refused and "remote" is accepted.
enum class Scope { Local, Remote };

struct Share {
  std::string id;
  std::string name;
  std::filesystem::path path;
  // Stays empty both when the key is absent and when it is null; writing an empty one gives null
  // instead of dropping the key.
  std::optional<std::string> password{};
  Scope scope = Scope::Local;
  bool read_only = false;
  // Needed by the tests that compare whole values with EXPECT_EQ, including the comparison of
  // lists inside Settings.
  friend bool operator==(const Share&, const Share&) = default;
};

// Mixes the kinds of member that follow different rules on reading: plain required ones, an
// optional one, and two with defaults. The defaulted bind comes last, so the array form can leave
// it out.
struct Settings {
  std::string host_name;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> folder;
  std::vector<Share> shares;
  std::string device_id;
  // This initializer is the value a text without the key ends up with, because the descriptor
  // marks the member as defaulted.
  std::string bind = "0.0.0.0";
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Holds one member per numeric type, so that limits can be tested one at a time.
struct Numbers {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};

// A record with a free-form member and one that is left out when absent.
struct Note {
  std::string kind;
  // Takes a JSON value of whatever shape, which also makes it the place where the nesting tests
  // put their deep content.
  nlohmann::json data;
  std::optional<std::string> comment;
  std::vector<std::string> tags;
};

}  // namespace json_record_test

// Described from outside the namespace, as records of other components are.
template <>
struct quillet::core::JsonEnum<json_record_test::Scope> {
  // Pairs each enumerator with its exact JSON text. The same table serves both directions, and its
  // order is the order in which the "unknown variant" message lists the accepted spellings.
  static constexpr std::array values{std::pair{json_record_test::Scope::Local, "local"},
                                     std::pair{json_record_test::Scope::Remote, "remote"}};
};

// The descriptor maps keys to members. scope and read_only are marked defaulted and may be
// missing, though an explicit null for them is still an error. password needs no mark to be left
// out, since its type is optional.
template <>
struct quillet::core::JsonRecord<json_record_test::Share> {
  using S = json_record_test::Share;
  static constexpr std::string_view name = "Share";
  static constexpr auto members = std::tuple{
      member("id", &S::id),
      member("name", &S::name),
      member("path", &S::path),
      member("password", &S::password),
      member("scope", &S::scope, defaulted),
      member("read_only", &S::read_only, defaulted),
  };
};

template <>
struct quillet::core::JsonRecord<json_record_test::Settings> {
  using S = json_record_test::Settings;
  // This text appears in messages when the whole value has the wrong shape, as in "expected struct
  // Settings with 6 elements".
  static constexpr std::string_view name = "Settings";
  // The order here decides three things: the order of keys in written text, which element of the
  // array form fills which member, and which missing field is reported first. Moving an entry
  // therefore changes results in several tests.
  static constexpr auto members = std::tuple{
      member("host_name", &S::host_name), member("port", &S::port),
      member("folder", &S::folder),       member("shares", &S::shares, defaulted),
      member("device_id", &S::device_id), member("bind", &S::bind, defaulted),
  };
};

// With all four members defaulted, a test text can name just the one number it is about and the
// others stay zero.
template <>
struct quillet::core::JsonRecord<json_record_test::Numbers> {
  using N = json_record_test::Numbers;
  static constexpr auto members = std::tuple{
      member("u32", &N::u32, defaulted),
      member("u64", &N::u64, defaulted),
      member("i64", &N::i64, defaulted),
      member("f64", &N::f64, defaulted),
  };
};

template <>
struct quillet::core::JsonRecord<json_record_test::Note> {
  using N = json_record_test::Note;
  // The marks differ on purpose. An absent comment is left out of the output altogether, while an
  // empty tags list is still written as [] and an empty data value as null.
  static constexpr auto members = std::tuple{
      member("kind", &N::kind),
      member("data", &N::data, defaulted),
      member("comment", &N::comment, skip_when_absent),
      member("tags", &N::tags, defaulted),
  };
};

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

using json_record_test::Note;
using json_record_test::Numbers;
using json_record_test::Scope;
using json_record_test::Settings;
using json_record_test::Share;

// Builds arrays nested depth levels deep, so 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds objects nested depth levels deep. The innermost {} counts as one level, so the loop adds
// depth - 1 openings: 3 gives {"a":{"a":{}}}. The depth must be at least 1, because depth - 1 is
// unsigned and would wrap at zero.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// One row of the read table. A row with only a label and a text expects success; the remaining
// fields describe the expected failure.
struct ReadCase {
  std::string label;
  std::string text;
  // Empty when the text must read; otherwise a fragment of the message.
  std::string fragment{};
  // Data stands for text that is well-formed JSON but does not fit the record; rows with malformed
  // text override it with Syntax.
  JsonErrorKind kind = JsonErrorKind::Data;
  // Where the bad value sits, such as shares[1].scope or [1] in the array form. It stays empty for
  // faults of the outermost record itself, a missing or duplicate field there included.
  std::string path{};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. It makes test listings show the label instead of a dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class JsonReadSettings : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadSettings, OutcomeMatches) {
  const ReadCase& c = GetParam();
  const auto result = read_json_record<Settings>(c.text);
  if (c.fragment.empty()) {
    // The streamed operand is evaluated only if the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  // This has to be the fatal form: the checks below call error(), which requires that the result
  // holds no value.
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(c.fragment), std::string::npos) << result.error().message;
  // Applies to all failing rows, whichever kind they are, so a row need not repeat the position in
  // its fragment.
  EXPECT_NE(result.error().message.find(" at line "), std::string::npos) << result.error().message;
  EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  EXPECT_EQ(result.error().path, c.path) << result.error().message;
}

// A valid element with its defaulted members left out. The enum_case_matters row puts it first in
// the list, so the faulty element is the second and the expected path carries index 1 instead of
// 0.
const std::string kShare = R"({"id":"s1","name":"Music","path":"/srv/music"})";

// Neighbouring rows mark where a rule ends. Null is fine for the optional folder but not for the
// defaulted bind or shares. 7391.0 is refused for its form although its value is whole. An unknown
// key may appear twice, a known one may not, even if both values are null. In the array form two
// elements are too few, five suffice because bind has a default, and seven are too many. Labels
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReadSettings,
    testing::Values(
        ReadCase{"only_required", R"({"host_name":"h","port":7391,"device_id":"d"})"},
        ReadCase{"any_order", R"({"device_id":"d","port":7391,"host_name":"h"})"},
        ReadCase{"missing_first_required", R"({"port":7391,"device_id":"d"})", "missing field `host_name`"},
        ReadCase{"missing_several_names_first", R"({"bind":"x","device_id":"d"})",
                 "missing field `host_name`"},
        ReadCase{"missing_port", R"({"host_name":"h","device_id":"d"})", "missing field `port`"},
        ReadCase{"empty_object", "{}", "missing field `host_name`"},
        ReadCase{"duplicate_key", R"({"host_name":"a","port":1,"host_name":"b","device_id":"d"})",
                 "duplicate field `host_name`"},
        ReadCase{"duplicate_optional_null",
                 R"({"host_name":"a","port":1,"folder":null,"folder":null,"device_id":"d"})",
                 "duplicate field `folder`"},
        ReadCase{"port_too_large", R"({"host_name":"h","port":70000,"device_id":"d"})",
                 "invalid value: integer `70000`, expected u16", JsonErrorKind::Data, "port"},
        ReadCase{"port_negative", R"({"host_name":"h","port":-1,"device_id":"d"})",
                 "invalid value: integer `-1`, expected u16", JsonErrorKind::Data, "port"},
        ReadCase{"port_as_text", R"({"host_name":"h","port":"7391","device_id":"d"})",
                 R"(invalid type: string "7391", expected u16)", JsonErrorKind::Data, "port"},
        ReadCase{"port_with_fraction", R"({"host_name":"h","port":7391.0,"device_id":"d"})",
                 "invalid type: floating point `7391.0`, expected u16", JsonErrorKind::Data, "port"},
        ReadCase{"port_with_exponent", R"({"host_name":"h","port":7e3,"device_id":"d"})",
                 "invalid type: floating point `7e3`, expected u16", JsonErrorKind::Data, "port"},
        ReadCase{"port_null", R"({"host_name":"h","port":null,"device_id":"d"})",
                 "invalid type: null, expected u16", JsonErrorKind::Data, "port"},
        ReadCase{"host_name_number", R"({"host_name":5,"port":1,"device_id":"d"})",
                 "invalid type: integer `5`, expected a string", JsonErrorKind::Data, "host_name"},
        ReadCase{"optional_null", R"({"host_name":"h","port":1,"folder":null,"device_id":"d"})"},
        ReadCase{"optional_wrong_type", R"({"host_name":"h","port":1,"folder":true,"device_id":"d"})",
                 "invalid type: boolean `true`, expected path string", JsonErrorKind::Data, "folder"},
        ReadCase{"defaulted_null_refused", R"({"host_name":"h","port":1,"bind":null,"device_id":"d"})",
                 "invalid type: null, expected a string", JsonErrorKind::Data, "bind"},
        ReadCase{"list_null_refused", R"({"host_name":"h","port":1,"shares":null,"device_id":"d"})",
                 "invalid type: null, expected a sequence", JsonErrorKind::Data, "shares"},
        ReadCase{"enum_case_matters",
                 R"({"host_name":"h","port":1,"shares":[)" + kShare +
                     R"(,{"id":"s2","name":"n","path":"/p","scope":"Remote"}],"device_id":"d"})",
                 "unknown variant `Remote`, expected `local` or `remote`", JsonErrorKind::Data,
                 "shares[1].scope"},
        ReadCase{
            "enum_number",
            R"({"host_name":"h","port":1,"shares":[{"id":"s","name":"n","path":"/p","scope":1}],"device_id":"d"})",
            "invalid type: integer `1`, expected a string", JsonErrorKind::Data, "shares[0].scope"},
        ReadCase{"nested_missing",
                 R"({"host_name":"h","port":1,"shares":[{"name":"n","path":"/p"}],"device_id":"d"})",
                 "missing field `id`", JsonErrorKind::Data, "shares[0]"},
        ReadCase{
            "nested_defaulted_null",
            R"({"host_name":"h","port":1,"shares":[{"id":"s","name":"n","path":"/p","read_only":null}],"device_id":"d"})",
            "invalid type: null, expected a boolean", JsonErrorKind::Data, "shares[0].read_only"},
        ReadCase{"unknown_scalar_skipped", R"({"host_name":"h","extra":1,"port":1,"device_id":"d"})"},
        // Keys inside a skipped value belong to it, not to the record.
        ReadCase{
            "unknown_deep_skipped",
            R"({"host_name":"h","extra":{"a":[1,{"host_name":[[{}],null]}],"port":"x"},"port":1,"device_id":"d"})"},
        ReadCase{"unknown_array_skipped",
                 R"({"host_name":"h","x":[[1,2],{"port":3}],"port":1,"device_id":"d"})"},
        ReadCase{"unknown_twice_allowed", R"({"host_name":"h","x":1,"x":2,"port":1,"device_id":"d"})"},
        ReadCase{"key_case_differs", R"({"host_name":"h","Port":1,"device_id":"d"})", "missing field `port`"},
        ReadCase{"array_form", R"(["h",7391,null,[],"d"])"},
        ReadCase{"array_form_all", R"(["h",7391,"/f",[["s","n","/p",null,"remote",true]],"d","::"])"},
        ReadCase{"array_form_short", R"(["h",7391])",
                 "invalid length 2, expected struct Settings with 6 elements"},
        ReadCase{"array_form_long", R"(["h",7391,null,[],"d","b",1])",
                 "invalid length 7, expected struct Settings with 6 elements"},
        ReadCase{"array_form_wrong_type", R"(["h","7391",null,[],"d"])",
                 R"(invalid type: string "7391", expected u16)", JsonErrorKind::Data, "[1]"},
        ReadCase{"not_a_record", R"("settings")",
                 R"(invalid type: string "settings", expected struct Settings)"},
        ReadCase{"number_not_a_record", "12", "invalid type: integer `12`, expected struct Settings"},
        ReadCase{"white_space_around", " \t\r\n{\"host_name\":\"h\",\"port\":1,\"device_id\":\"d\"} \t\r\n"},
        ReadCase{"trailing_garbage", R"({"host_name":"h","port":1,"device_id":"d"} x)", "trailing characters",
                 JsonErrorKind::Syntax},
        ReadCase{"second_value", R"({"host_name":"h","port":1,"device_id":"d"}{})", "trailing characters",
                 JsonErrorKind::Syntax},
        ReadCase{"trailing_comma", R"({"host_name":"h","port":1,"device_id":"d",})", "syntax error",
                 JsonErrorKind::Syntax},
        ReadCase{"cut_short", R"({"host_name":"h","port":1)", "syntax error", JsonErrorKind::Syntax},
        ReadCase{"empty_text", "", "syntax error", JsonErrorKind::Syntax},
        ReadCase{"comment", "/**/{\"host_name\":\"h\",\"port\":1,\"device_id\":\"d\"}", "syntax error",
                 JsonErrorKind::Syntax},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"host_name\":\"h\",\"port\":1,\"device_id\":\"d\"}",
                 "expected value", JsonErrorKind::Syntax},
        ReadCase{"invalid_utf8_in_string", "{\"host_name\":\"a\xFF\",\"port\":1,\"device_id\":\"d\"}",
                 "UTF-8", JsonErrorKind::Syntax},
        ReadCase{"invalid_utf8_in_skipped_key",
                 "{\"\xC3\x28\":1,\"host_name\":\"a\",\"port\":1,\"device_id\":\"d\"}", "UTF-8",
                 JsonErrorKind::Syntax}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

TEST(JsonRead, DefaultsAndValuesLand) {
  const auto only_required = read_json_record<Settings>(R"({"device_id":"d","port":7391,"host_name":"h"})");
  ASSERT_TRUE(only_required.has_value()) << only_required.error().message;
  // folder and shares are absent from the text and come out empty, while bind takes its value from
  // the member initializer.
  EXPECT_EQ(*only_required, (Settings{"h", 7391, std::nullopt, {}, "d", "0.0.0.0"}));

  // The keys stand in the reverse of descriptor order, in the outer record and in the first share,
  // so a reader that relied on order would fail. The second share leaves out scope and read_only
  // and gives password as null.
  const auto full = read_json_record<Settings>(
      R"({"bind":"::","shares":[{"read_only":true,"scope":"remote","password":"pw","path":"/p","name":"n","id":"s"},)"
      R"({"id":"t","name":"m","path":"/q","password":null}],"folder":"/f","device_id":"d","port":1,"host_name":"h"})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(*full,
            (Settings{"h",
                      1,
                      std::filesystem::path("/f"),
                      {Share{"s", "n", "/p", "pw", Scope::Remote, true}, Share{"t", "m", "/q", std::nullopt}},
                      "d",
                      "::"}));

  // The array form fills members in declaration order; missing trailing
  // members that are not required keep their defaults.
  const auto array = read_json_record<Settings>(R"(["h",7391,"/f",[["s","n","/p"]],"d"])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  // Five of six elements are given here, and three of six for the share. The share's fourth
  // member, password, may be left out because it is optional, and the last two because they are
  // defaulted.
  EXPECT_EQ(*array,
            (Settings{"h", 7391, std::filesystem::path("/f"), {Share{"s", "n", "/p"}}, "d", "0.0.0.0"}));
}

// The position is where reading stopped, 1-based lines, columns counted in
// bytes of the line.
TEST(JsonRead, MessagesCarryThePosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column points at the last byte read. In the first case that is the closing brace, byte 29,
  // since only there is it certain that host_name is missing. A duplicate is noticed as soon as
  // its key ends: two spaces plus the 11 bytes of the quoted key give column 13. For 70000 it is
  // the last digit, and for "Remote" the closing quote.
  const std::vector<Case> cases = {
      {R"({"port":7391,"device_id":"d"})", "missing field `host_name` at line 1 column 29"},
      {"{\n  \"host_name\": \"a\",\n  \"host_name\": \"b\"\n}",
       "duplicate field `host_name` at line 3 column 13"},
      {R"({"host_name":"h","port":70000,"device_id":"d"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 29"},
      {"{\"host_name\":\"h\",\n\"port\":1,\"device_id\":\"d\"}\n  x",
       "trailing characters at line 3 column 3"},
      {"{\n\"host_name\":\"h\",\"shares\":[{\"id\":\"s\",\"name\":\"n\",\"path\":\"/"
       "p\",\"scope\":\"Remote\"}]}",
       "unknown variant `Remote`, expected `local` or `remote` at line 2 column 75"},
  };
  for (const auto& c : cases) {
    const auto result = read_json_record<Settings>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    // Compares the entire message, unlike the table above, which looks for fragments.
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

// Malformed input must not leak into the message as raw bytes, or the message itself would be
// invalid UTF-8. The JSON library's own "json.exception" prefix must not show through either.
TEST(JsonRead, SyntaxErrorsCarryThePositionAndNoRawBytes) {
  const auto result = read_json_record<Settings>("{\"host_name\":\n\"a\xFF\"}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, JsonErrorKind::Syntax);
  EXPECT_NE(result.error().message.find(" at line 2 column "), std::string::npos) << result.error().message;
  EXPECT_EQ(result.error().message.find('\xFF'), std::string::npos) << result.error().message;
  EXPECT_EQ(result.error().message.find("json.exception"), std::string::npos) << result.error().message;
}

TEST(JsonRead, NumbersAreRangeChecked) {
  struct Case {
    std::string text;
    std::optional<Numbers> value;  // nullopt: fails with `fragment`
    std::string fragment;
  };
  // Limits are tested in pairs, the last value that fits and the first that does not. One above
  // the u64 maximum no longer fits an integer and is reported as floating point, whereas
  // 9223372036854775808 still fits an unsigned one, so for i64 it is an integer out of range.
  // Whole numbers are accepted for f64, and -0 reads as zero even for an unsigned member.
  const std::vector<Case> cases = {
      {R"({"u64":18446744073709551615})", Numbers{0, 18446744073709551615ULL, 0, 0}, ""},
      {R"({"u64":18446744073709551616})", std::nullopt,
       "invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"u64":-0})", Numbers{}, ""},
      {R"({"u32":4294967295})", Numbers{4294967295U, 0, 0, 0}, ""},
      {R"({"u32":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {R"({"i64":-9223372036854775808})", Numbers{0, 0, INT64_MIN, 0}, ""},
      {R"({"i64":9223372036854775807})", Numbers{0, 0, INT64_MAX, 0}, ""},
      {R"({"i64":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f64":3})", Numbers{0, 0, 0, 3.0}, ""},
      {R"({"f64":-2})", Numbers{0, 0, 0, -2.0}, ""},
      {R"({"f64":2.5e-1})", Numbers{0, 0, 0, 0.25}, ""},
      {R"({"f64":"1"})", std::nullopt, R"(invalid type: string "1", expected f64)"},
      {R"({"u64":true})", std::nullopt, "invalid type: boolean `true`, expected u64"},
      {R"({"u64":{}})", std::nullopt, "invalid type: map, expected u64"},
      {R"({"u64":[]})", std::nullopt, "invalid type: sequence, expected u64"},
  };
  for (const auto& c : cases) {
    const auto result = read_json_record<Numbers>(c.text);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().message;
      EXPECT_EQ(*result, *c.value) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_NE(result.error().message.find(c.fragment), std::string::npos) << result.error().message;
    }
  }
}

// Checks the limit on three routes: a generic value read directly, a value stored in a member, and
// a value skipped under an unknown key. In the last two the record's object uses up one level, so
// 127 nested arrays reach 128 and are accepted, while 128 reach 129 and fail.
TEST(JsonRead, NestingLimitIs128Levels) {
  struct Case {
    std::string label;
    std::string text;
    bool ok;
  };
  // The record's own object is the first level.
  const std::vector<Case> cases = {
      {"generic 128", nested_arrays(128), true},
      {"generic 129", nested_arrays(129), false},
      {"member 128", R"({"kind":"k","data":)" + nested_arrays(127) + "}", true},
      {"member 129", R"({"kind":"k","data":)" + nested_arrays(128) + "}", false},
      {"skipped 128", R"({"kind":"k","other":)" + nested_arrays(127) + "}", true},
      {"skipped 129", R"({"kind":"k","other":)" + nested_arrays(128) + "}", false},
      {"objects 128", R"({"kind":"k","data":)" + nested_objects(127) + "}", true},
      {"objects 129", R"({"kind":"k","data":)" + nested_objects(128) + "}", false},
  };
  for (const auto& c : cases) {
    // The two reads below return different types. Only success or the error matters here, so both
    // are reduced to this common type, which starts out as success.
    std::expected<void, JsonError> outcome;
    if (c.label.starts_with("generic")) {
      auto r = read_json_record<nlohmann::json>(c.text);
      if (!r) outcome = std::unexpected(r.error());
    } else {
      auto r = read_json_record<Note>(c.text);
      if (!r) outcome = std::unexpected(r.error());
    }
    EXPECT_EQ(outcome.has_value(), c.ok) << c.label;
    // The check above does not stop the test, so a text that was wrongly accepted can get this
    // far; testing outcome again keeps error() from being called on a success.
    if (!c.ok && !outcome) {
      EXPECT_NE(outcome.error().message.find("recursion limit exceeded at line 1 column "), std::string::npos)
          << c.label << ": " << outcome.error().message;
      EXPECT_EQ(outcome.error().kind, JsonErrorKind::Syntax) << c.label;
    }
  }
}

TEST(JsonRead, GenericValuesKeepEveryMember) {
  const auto note = read_json_record<Note>(
      R"({"data":{"z":[1,-2,2.5,"x",null,true,{"k":{}}],"a":"b"},"kind":"k","tags":["t1","t2"],"comment":null})");
  ASSERT_TRUE(note.has_value()) << note.error().message;
  EXPECT_EQ(note->kind, "k");
  // Objects compare by content, so it does not matter that the expected text lists a before z and
  // the input does the opposite.
  EXPECT_EQ(note->data, nlohmann::json::parse(R"({"a":"b","z":[1,-2,2.5,"x",null,true,{"k":{}}]})"));
  // The input has "comment":null, so for an optional member null and absence read the same, even
  // with skip_when_absent.
  EXPECT_EQ(note->comment, std::nullopt);
  EXPECT_EQ(note->tags, (std::vector<std::string>{"t1", "t2"}));

  const auto scalar = read_json_record<Note>(R"({"kind":"k","data":"just text"})");
  ASSERT_TRUE(scalar.has_value()) << scalar.error().message;
  EXPECT_EQ(scalar->data, nlohmann::json("just text"));

  // A list can be the outermost value too, and its elements may mix the object form with the array
  // form.
  const auto list =
      read_json_record<std::vector<Share>>(R"([{"id":"a","name":"n","path":"/p"},["b","m","/q"]])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<Share>{Share{"a", "n", "/p"}, Share{"b", "m", "/q"}}));
}

TEST(JsonRead, TrailingDataCanBeIgnored) {
  const std::string text = R"({"kind":"k"} and then something else)";
  EXPECT_FALSE(read_json_record<Note>(text).has_value());
  // The option only lifts the check on what follows the value; the same text without it is refused
  // just above.
  const auto relaxed = read_json_record<Note>(text, {.allow_trailing = true});
  ASSERT_TRUE(relaxed.has_value()) << relaxed.error().message;
  EXPECT_EQ(relaxed->kind, "k");
  // What comes before the end of the value is still checked.
  EXPECT_FALSE(read_json_record<Note>(R"({"kind":"k","kind":"l"} x)", {.allow_trailing = true}).has_value());
}

TEST(JsonRead, ErrorWithPathPrefixesTheMemberPath) {
  const auto nested =
      read_json_record<Settings>(R"({"host_name":"h","port":1,"device_id":"d","shares":[{"id":1}]})");
  ASSERT_FALSE(nested.has_value());
  // The path comes first, then the usual message. Column 59 is the single digit 1 after "id":.
  EXPECT_EQ(nested.error().with_path(),
            "shares[0].id: invalid type: integer `1`, expected a string at line 1 column 59");
  const auto top = read_json_record<Settings>("{}");
  ASSERT_FALSE(top.has_value());
  // A fault in the outermost record has an empty path, so no prefix and no colon are added.
  EXPECT_EQ(top.error().with_path(), "missing field `host_name` at line 1 column 2");
}

// Pins the exact bytes: no white space, quotes escaped, non-ASCII letters kept as UTF-8. Members
// holding their default value are written out as well, so the second share still shows its scope
// and read_only.
TEST(JsonWrite, RecordsAreCompactInDeclarationOrder) {
  const Settings settings{
      "My \"Host\"", 7391,
      std::nullopt,  {Share{"s1", "Müsic", "/srv/müsic", "pw", Scope::Remote, true}, Share{"s2", "n", "/p"}},
      "d",           "0.0.0.0"};
  const auto text = write_json_record(settings);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(
      *text,
      R"({"host_name":"My \"Host\"","port":7391,"folder":null,"shares":[)"
      R"({"id":"s1","name":"Müsic","path":"/srv/müsic","password":"pw","scope":"remote","read_only":true},)"
      R"({"id":"s2","name":"n","path":"/p","password":null,"scope":"local","read_only":false}],)"
      R"("device_id":"d","bind":"0.0.0.0"})");
  // Reading the output back guards against a writer and a reader that have drifted apart.
  const auto back = read_json_record<Settings>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, settings);
}

TEST(JsonWrite, OutputTable) {
  struct Case {
    std::string label;
    std::string written;
    std::string expected;
  };
  Note absent{
      "k", nlohmann::json::parse(R"({"b":1,"a":{"d":2,"c":3},"B":0,"\u00e9":4,"z":5})"), std::nullopt, {}};
  // Has a null data value next to a comment that is set: the null is written, since only members
  // marked skip_when_absent are dropped.
  Note present{"k", nullptr, "c", {"x", "y"}};
  // A failed write becomes an empty string through value_or, which matches none of the expected
  // texts, so it still shows up as a failure. Invalid UTF-8 in text and keys is replaced by
  // U+FFFD, with one replacement for the cut-off pair E2 82, not two. 2.0 keeps its fraction, so
  // it stays recognisable as floating point. Some literals are split after a hex escape because a
  // following b would be read as another hex digit.
  const std::vector<Case> cases = {
      {"skip_when_absent", write_json_record(absent).value_or(""),
       "{\"kind\":\"k\",\"data\":{\"B\":0,\"a\":{\"c\":3,\"d\":2},\"b\":1,\"z\":5,\"\xC3\xA9\":4},\"tags\":[]"
       "}"},
      {"present_written", write_json_record(present).value_or(""),
       R"({"kind":"k","data":null,"comment":"c","tags":["x","y"]})"},
      {"generic_sorted", write_json(nlohmann::json::parse(R"({"b":[{"y":1,"x":2}],"a":null,"A":true})")),
       R"({"A":true,"a":null,"b":[{"x":2,"y":1}]})"},
      {"escapes", write_json_record(std::string("q\"b\\n\nt\tc\x01\x1f\x7f\xC3\xA9/")).value_or(""),
       "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7f\xC3\xA9/\""},
      {"control_escapes", write_json_record(std::string("\b\f\r")).value_or(""), R"("\b\f\r")"},
      {"lossy_invalid_byte",
       write_json_record(std::string("a\xFF"
                                     "b"))
           .value_or(""),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lossy_truncated_sequence",
       write_json_record(std::string("a\xE2\x82"
                                     "b"))
           .value_or(""),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lossy_at_end", write_json_record(std::string("a\xE2\x82")).value_or(""), "\"a\xEF\xBF\xBD\""},
      {"lossy_generic_key", write_json(nlohmann::json::object({{"k\xC0", "v\xFF"}})),
       "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"},
      {"numbers",
       write_json_record(Numbers{4294967295U, 18446744073709551615ULL, INT64_MIN, 0.1}).value_or(""),
       R"({"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":0.1})"},
      {"whole_double", write_json_record(Numbers{0, 0, -1, 2.0}).value_or(""),
       R"({"u32":0,"u64":0,"i64":-1,"f64":2.0})"},
      {"list_of_records", write_json_record(std::vector<Share>{Share{"a", "n", "/p"}}).value_or(""),
       R"([{"id":"a","name":"n","path":"/p","password":null,"scope":"local","read_only":false}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.label;
}

TEST(JsonWrite, PathThatIsNotUtf8CannotBeWritten) {
  // E9 opens a three-byte UTF-8 sequence that never continues, so the name is a valid path on
  // POSIX systems but not valid UTF-8.
  const std::filesystem::path bad("/srv/caf\xE9");
  struct Case {
    std::string label;
    std::expected<std::string, JsonError> written;
  };
  // The bad path is placed in an optional member, inside a record in a list, and on its own, to
  // show that the error travels up from nested values instead of yielding partial text.
  const std::vector<Case> cases = {
      {"optional path", write_json_record(Settings{"h", 1, bad, {}, "d"})},
      {"path in a listed record",
       write_json_record(Settings{"h", 1, std::nullopt, {Share{"s", "n", bad}}, "d"})},
      {"bare path", write_json_record(bad)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.written.has_value()) << c.label << ": " << *c.written;
    // The message is compared whole and carries no line or column, as there is no input text to
    // point into when writing.
    EXPECT_EQ(c.written.error().message, "path contains invalid UTF-8 characters") << c.label;
  }
  // Only the path is refused: the same bytes in a text are made lossy.
  EXPECT_EQ(write_json_record(std::string("/srv/caf\xE9")).value_or(""), "\"/srv/caf\xEF\xBF\xBD\"");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
