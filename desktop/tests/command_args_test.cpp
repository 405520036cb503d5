// Reading a call's arguments: one key at a time, as the type of the body's
// parameter, with the argument errors the page shows.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.hpp"
#include "desktop/command_args.hpp"
#include "desktop/new_share.hpp"

namespace quillet::desktop {
namespace {
namespace QUILLET_SOURCE_ID {

using Read = std::function<std::expected<std::string, std::string>(const CommandArgs&)>;

// Reads `key` as a T for the command "cmd" and writes what it got as JSON.
template <class T>
Read reads(std::string_view key) {
  // Hides T behind one function type, so cases that read strings, booleans, optionals and NewShare
  // fit in the same table. The key is captured as a view, so it must outlive the reader, as the
  // string literals in the table do.
  return [key](const CommandArgs& args) -> std::expected<std::string, std::string> {
    auto value = args.read<T>("cmd", key);
    if (!value) return std::unexpected(value.error());
    // A value that cannot be written as JSON becomes "unwritable", which shows up as a mismatch in
    // the comparison instead of stopping the test.
    return core::write_json_record(*value).value_or("unwritable");
  };
}

// One row of the table: the arguments of a call, how to read them, and either the JSON text of the
// value or the complete error text.
struct ArgCase {
  std::string name;
  CommandArgs args;
  Read read;
  std::expected<std::string, std::string> expected;
};

// GoogleTest finds this overload by its name and uses it to describe the parameter, so a failing
// case is reported by its name.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

// Builds the wrapper shared by the argument errors of the command "cmd", the name that reads
// passes; the two must stay the same.
std::string error_of(std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `cmd`: " + std::string(reason);
}
// The key appears twice in the full text: once in the wrapper and once in the reason.
std::string missing(std::string_view key) {
  return error_of(key, "command cmd is missing the required key `" + std::string(key) + "`");
}

// A function-local static is built when first asked for, so the suite below can use it during
// static initialization without depending on the order of globals.
const std::vector<ArgCase>& arg_cases() {
  using T = std::string;
  using Opt = std::optional<std::string>;
  // The column in an error is that of the last character read when the fault was found. In
  // {"id":null} the null fills columns 7 to 10, so the error says 10; in {"id":"a","id":"b"} the
  // second key closes at column 14. A missing path is reported at the closing brace of the share
  // object, column 21 in its case. An optional reads as null when the key is absent, when the JSON
  // is not an object and when there are no arguments at all, but raw bytes fail even for an
  // optional.
  static const std::vector<ArgCase> cases = {
      {"text", CommandArgs::json(R"({"id":"a1","other":[1,{"x":2}]})"), reads<T>("id"), R"("a1")"},
      {"empty text is text", CommandArgs::json(R"({"token":""})"), reads<T>("token"), R"("")"},
      {"text missing", CommandArgs::json(R"({"id":"a1"})"), reads<T>("remote"),
       std::unexpected(missing("remote"))},
      {"text null", CommandArgs::json(R"({"id":null})"), reads<T>("id"),
       std::unexpected(error_of("id", "invalid type: null, expected a string at line 1 column 10"))},
      {"text given a number", CommandArgs::json(R"({"id":7})"), reads<T>("id"),
       std::unexpected(error_of("id", "invalid type: integer `7`, expected a string at line 1 column 7"))},
      {"boolean", CommandArgs::json(R"({"remote":false})"), reads<bool>("remote"), "false"},
      {"boolean given a string", CommandArgs::json(R"({"id":"x","remote":"true"})"), reads<bool>("remote"),
       std::unexpected(
           error_of("remote", "invalid type: string \"true\", expected a boolean at line 1 column 25"))},
      {"boolean null", CommandArgs::json(R"({"remote":null})"), reads<bool>("remote"),
       std::unexpected(error_of("remote", "invalid type: null, expected a boolean at line 1 column 14"))},
      {"optional text given", CommandArgs::json(R"({"shareId":"s"})"), reads<Opt>("shareId"), R"("s")"},
      {"optional text missing", CommandArgs::json(R"({"url":"u"})"), reads<Opt>("shareId"), "null"},
      {"optional text null", CommandArgs::json(R"({"shareId":null})"), reads<Opt>("shareId"), "null"},
      {"optional text given a boolean", CommandArgs::json(R"({"token":true})"), reads<Opt>("token"),
       std::unexpected(
           error_of("token", "invalid type: boolean `true`, expected a string at line 1 column 13"))},
      {"a key given twice", CommandArgs::json(R"({"id":"a","id":"b"})"), reads<T>("id"),
       std::unexpected(error_of("id", "duplicate field `id` at line 1 column 14"))},
      {"an array has no keys", CommandArgs::json(R"(["a1",true])"), reads<T>("id"),
       std::unexpected(missing("id"))},
      {"a string has no keys", CommandArgs::json(R"("a1")"), reads<Opt>("id"), "null"},
      {"text that is not JSON", CommandArgs::json(R"({"id":)"), reads<T>("id"),
       std::unexpected(error_of("id", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
                               "at line 1 column 6"))},
      {"raw bytes", CommandArgs::raw("\x01\x02"), reads<Opt>("id"),
       std::unexpected(error_of("id", "the call carried raw bytes, not JSON arguments"))},
      {"no arguments", CommandArgs(), reads<Opt>("id"), "null"},
      // NewShare as add_share reads it.
      {"NewShare object", CommandArgs::json(R"({"share":{"path":"/p","remote":true,"extra":1}})"),
       reads<NewShare>("share"), R"({"path":"/p","name":null,"password":null,"remote":true,"readOnly":false})"},
      {"NewShare array with the path only", CommandArgs::json(R"({"share":["/p"]})"), reads<NewShare>("share"),
       R"({"path":"/p","name":null,"password":null,"remote":false,"readOnly":false})"},
      {"NewShare array in full", CommandArgs::json(R"({"share":["/p","N",null,true,true]})"),
       reads<NewShare>("share"), R"({"path":"/p","name":"N","password":null,"remote":true,"readOnly":true})"},
      {"NewShare array of six", CommandArgs::json(R"({"share":["/p","N",null,true,true,1]})"),
       reads<NewShare>("share"),
       std::unexpected(error_of(
           "share", "invalid length 6, expected struct NewShare with 5 elements at line 1 column 35"))},
      {"NewShare given a string", CommandArgs::json(R"({"share":"/p"})"), reads<NewShare>("share"),
       std::unexpected(
           error_of("share", "invalid type: string \"/p\", expected struct NewShare at line 1 column 13"))},
      {"NewShare without its path", CommandArgs::json(R"({"share":{"name":"N"}})"), reads<NewShare>("share"),
       std::unexpected(error_of("share", "missing field `path` at line 1 column 21"))},
      {"NewShare with remote null", CommandArgs::json(R"({"share":{"path":"/p","remote":null}})"),
       reads<NewShare>("share"),
       std::unexpected(
           error_of("share", "remote: invalid type: null, expected a boolean at line 1 column 35"))},
      {"NewShare with a member twice", CommandArgs::json(R"({"share":{"path":"/p","path":"/q"}})"),
       reads<NewShare>("share"), std::unexpected(error_of("share", "duplicate field `path` at line 1 column 28"))},
  };
  return cases;
}

class ArgumentReadTest : public ::testing::TestWithParam<ArgCase> {};

// Flattens a result to one line so a mismatch prints both sides in full. The prefix keeps a value
// from matching an error with the same text.
std::string shown(const std::expected<std::string, std::string>& result) {
  return result ? "value " + *result : "error " + result.error();
}

TEST_P(ArgumentReadTest, ReadsOrRefuses) {
  const ArgCase& c = GetParam();
  // Comparing the texts checks value and error cases alike, including the exact wording of an
  // error.
  EXPECT_EQ(shown(c.read(c.args)), shown(c.expected));
}

// The generated test names end in the index of the case, so inserting a case in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentReadTest, ::testing::ValuesIn(arg_cases()));

// Both keys would fail here: id is absent, and remote is a string where a boolean is wanted. Only
// the error for id may come back, because it stands first in the key list.
TEST(ReadArgumentsTest, TheFirstKeyInOrderThatFailsDecides) {
  const auto args = CommandArgs::json(R"({"remote":"true"})");
  const auto read = read_arguments<std::string, bool>(args, "set_share_scope", {"id", "remote"});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "invalid argument `id` of command `set_share_scope`: command set_share_scope is missing the "
            "required key `id`");
  // The object names remote before id, yet the tuple follows the key list: the string comes first
  // and the boolean second. The order in which the page writes its members must not matter.
  const auto both = read_arguments<std::string, bool>(CommandArgs::json(R"({"remote":true,"id":"x"})"),
                                                      "set_share_scope", {"id", "remote"});
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, std::make_tuple(std::string("x"), true));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::desktop
