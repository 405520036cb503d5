/*
 * Checks how TOML settings text turns into a Config record, and which error comes back when it
 * cannot. Tables of cases feed parse_legacy_config and compare the outcome with a record, a
 * message fragment or a complete report; the file cases at the end go through read_legacy_config
 * inside a temporary directory. Accepted texts are judged against required_only(), which mirrors
 * kRequired, so a case states just its differences. Success has two levels for files: the outer
 * result says whether reading worked, the inner optional whether there was a record to read.
 */
#include "core/legacy_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "tests/support/file_contents.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

namespace fs = std::filesystem;
using testing::HasSubstr;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kRequired = "host_name = \"h\"\nport = 1\ndevice_id = \"d\"\n";

// The record kRequired describes, with every other field at its default.
Config required_only() {
  // The three values below must stay in step with kRequired. The remaining fields keep what a
  // fresh Config holds, so the read cases also pin that a left-out key gives the same value as a
  // default-constructed record.
  Config config;
  config.host_name = "h";
  config.port = 1;
  config.device_id = "d";
  return config;
}

struct LegacyReadCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
  // struct, which has no stream operator, would show up as a dump of raw bytes.
  friend void PrintTo(const LegacyReadCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  // An empty lambda means the text must give exactly required_only(). That is also the expectation
  // for `share_mode = { local = [] }`, because Local is the default mode.
  std::function<void(Config&)> expect;  // how the record differs from required_only()
};

class SettingsLegacyRead : public testing::TestWithParam<LegacyReadCase> {};

// Builds the expected record by letting the case edit a fresh required_only() in place, then
// compares whole records, so a field that changes unexpectedly fails the case too.
TEST_P(SettingsLegacyRead, GivesTheRecord) {
  const LegacyReadCase& c = GetParam();
  auto config = parse_legacy_config(c.text);
  // Has to be an ASSERT: the lines below dereference the result, which holds no record after a
  // failure.
  ASSERT_TRUE(config) << config.error().message();
  Config expected = required_only();
  c.expect(expected);
  // The streamed part is evaluated just when the comparison fails, and then shows the parsed
  // record as JSON.
  EXPECT_EQ(*config, expected) << *config_to_json(*config);
}

// The parameters follow the order of a share written as a TOML array, with the last three optional
// there as well. A password of nullopt means the key was absent; an empty string means it was
// present but empty, and the two must not compare equal.
ShareConfig share(std::string id, std::string name, fs::path path,
                  std::optional<std::string> password = std::nullopt, ShareMode scope = ShareMode::Local,
                  bool read_only = false) {
  // The braces fill ShareConfig by position, so this list has to follow the order in which that
  // type takes its values.
  return {std::move(id), std::move(name), std::move(path), std::move(password), scope, read_only};
}

// Texts that must be accepted. The hexadecimal port 0x1CDF is 4096 + 3072 + 208 + 15 = 7391, and 0
// and 65535 are the two ends of the u16 range. Unknown keys and tables are skipped whatever their
// type, and `Port` counts as unknown because key names are case-sensitive. The lambda at the end
// turns the case name into the test name, so names must be unique in the suite and use just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLegacyRead,
    testing::Values(
        LegacyReadCase{"required_only", kRequired, [](Config&) {}},
        LegacyReadCase{"any_order_and_quoted_keys", "\"device_id\" = 'd'\n'port' = 1\nhost_name = \"h\"\n",
                 [](Config&) {}},
        LegacyReadCase{"port_zero", "host_name = 'h'\nport = 0\ndevice_id = 'd'\n", [](Config& c) { c.port = 0; }},
        LegacyReadCase{"port_max", "host_name = 'h'\nport = 65535\ndevice_id = 'd'\n",
                 [](Config& c) { c.port = 65535; }},
        LegacyReadCase{"port_hex", "host_name = 'h'\nport = 0x1CDF\ndevice_id = 'd'\n",
                 [](Config& c) { c.port = 7391; }},
        LegacyReadCase{"every_key",
                 kRequired + "shared_folder = '/srv/old'\nread_only = true\nmdns_enabled = "
                             "false\nrequire_pairing = false\n"
                             "share_password = 'pw'\nshare_mode = 'remote'\nbind = '127.0.0.1'\n",
                 [](Config& c) {
                   // Covers the seven optional top-level keys in one text; the shares list has its
                   // own cases below.
                   c.shared_folder = "/srv/old";
                   c.read_only = true;
                   c.mdns_enabled = false;
                   c.require_pairing = false;
                   c.share_password = "pw";
                   c.share_mode = ShareMode::Remote;
                   c.bind = "127.0.0.1";
                 }},
        LegacyReadCase{"empty_password_is_present", kRequired + "share_password = ''\n",
                 [](Config& c) { c.share_password = ""; }},
        LegacyReadCase{"mode_as_table_of_empty_table", kRequired + "share_mode = { remote = {} }\n",
                 [](Config& c) { c.share_mode = ShareMode::Remote; }},
        LegacyReadCase{"mode_as_table_of_empty_array", kRequired + "share_mode = { local = [] }\n", [](Config&) {}},
        LegacyReadCase{"mode_as_section", kRequired + "[share_mode]\nremote = []\n",
                 [](Config& c) { c.share_mode = ShareMode::Remote; }},
        LegacyReadCase{"unknown_keys_and_tables_skipped",
                 "Port = 'x'\nextra = [1, 'two', {three = 3}]\nwhen = 1979-05-27T07:32:00Z\n" + kRequired +
                     "[extras]\na = 1\n[[extras.more]]\nb = { c = [] }\n",
                 [](Config&) {}},
        LegacyReadCase{"array_of_tables",
                 kRequired +
                     "[[shares]]\nid = 's1'\nname = 'Photos'\npath = '/p'\npassword = 'x'\nscope = 'remote'\n"
                     "read_only = true\nunknown = { deep = [1] }\n\n[[shares]]\npath = \"C:\\\\Music\"\nname "
                     "= 'M'\n"
                     "id = 's2'\n",
                 [](Config& c) {
                   // The second share gives its keys in another order and leaves out three, which
                   // fall back to defaults. Its path is escaped twice: the C++ literal yields
                   // C:\\Music in the TOML text, and the TOML basic string decodes that to
                   // C:\Music.
                   c.shares = {share("s1", "Photos", "/p", "x", ShareMode::Remote, true),
                               share("s2", "M", "C:\\Music")};
                 }},
        LegacyReadCase{"inline_tables",
                 kRequired + "shares = [{ id = 'a', name = 'A', path = '/a', scope = { remote = {} } }]\n",
                 [](Config& c) { c.shares = {share("a", "A", "/a", std::nullopt, ShareMode::Remote)}; }},
        LegacyReadCase{
            "arrays_of_values",
            kRequired +
                "shares = [['a', 'A', '/a'], ['b', 'B', '/b', 'pw', 'remote', true], ['c', 'C', '/c', '']]\n",
            [](Config& c) {
              // An array fills a share by position: id, name, path, password, scope, read_only.
              // Three elements are enough and the rest default, while a fourth element of '' sets
              // an empty password instead of leaving it absent. Arrays of two and of seven
              // elements are refused in the fault cases.
              c.shares = {share("a", "A", "/a"), share("b", "B", "/b", "pw", ShareMode::Remote, true),
                          share("c", "C", "/c", "")};
            }},
        LegacyReadCase{"multi_line_strings",
                 "host_name = \"\"\"\nTwo\nLines\"\"\"\nport = 1\ndevice_id = '''d'''\n",
                 [](Config& c) { c.host_name = "Two\nLines"; }},
        LegacyReadCase{"byte_order_mark", "\xef\xbb\xbf" + kRequired, [](Config&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  // For duplicates the fragment also pins how the enclosing table is named: `document root` at the
  // top level, a dotted path such as `a.b` for nested tables, and plain `shares` for an element of
  // that list, whether written inline or under a header.
  const char* message;  // a fragment of the CoreError::TomlDe text
};

class SettingsLegacyFault : public testing::TestWithParam<FaultCase> {};

// Syntax errors, duplicate keys, wrong types and missing fields must all arrive as the same kind,
// TomlDe, so the message is what tells them apart.
TEST_P(SettingsLegacyFault, IsRefusedWithTheReadersMessage) {
  const FaultCase& c = GetParam();
  auto config = parse_legacy_config(c.text);
  // If the text is wrongly accepted, the resulting record is printed, and the test stops before
  // asking for an error that does not exist.
  ASSERT_FALSE(config) << *config_to_json(*config);
  EXPECT_EQ(config.error().kind(), CoreError::Kind::TomlDe);
  // A substring match leaves out the position and source excerpt around the message;
  // SettingsLegacyReport checks those in full.
  EXPECT_THAT(config.error().message(), HasSubstr(c.message));
}

// Several cases hold more than one fault and so fix which is reported. A duplicate key beats a
// type fault: `port = 'x'` followed by `port = 'y'` reports the duplicate. Among type faults the
// earlier in the file wins. Missing fields come last, so `port = 'x'` alone complains about the
// type, not about host_name. When several fields are missing, host_name is named before port.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLegacyFault,
    testing::Values(
        FaultCase{"empty_file", "", "missing field `host_name`"},
        FaultCase{"no_port_despite_a_default", "host_name = 'h'\ndevice_id = 'd'\n", "missing field `port`"},
        FaultCase{"first_missing_is_named", "device_id = 'd'\n", "missing field `host_name`"},
        FaultCase{"no_device_id", "host_name = 'h'\nport = 1\n", "missing field `device_id`"},
        FaultCase{"capital_port_is_unknown", "host_name = 'h'\nPort = 1\ndevice_id = 'd'\n",
                  "missing field `port`"},
        FaultCase{"port_as_text", "host_name = 'h'\nport = '7391'\ndevice_id = 'd'\n",
                  "invalid type: string \"7391\", expected u16"},
        FaultCase{"port_too_large", "host_name = 'h'\nport = 70000\ndevice_id = 'd'\n",
                  "invalid value: integer `70000`, expected u16"},
        FaultCase{"port_negative", "host_name = 'h'\nport = -1\ndevice_id = 'd'\n",
                  "invalid value: integer `-1`, expected u16"},
        FaultCase{"port_fraction", "host_name = 'h'\nport = 7391.5\ndevice_id = 'd'\n",
                  "invalid type: floating point `7391.5`, expected u16"},
        FaultCase{"host_name_number", "host_name = 5\nport = 1\ndevice_id = 'd'\n",
                  "invalid type: integer `5`, expected a string"},
        FaultCase{"flag_as_text", kRequired + "read_only = \"yes\"\n",
                  "invalid type: string \"yes\", expected a boolean"},
        FaultCase{"folder_as_number", kRequired + "shared_folder = 5\n",
                  "invalid type: integer `5`, expected path string"},
        FaultCase{"mode_capitalised", kRequired + "share_mode = 'Remote'\n",
                  "unknown variant `Remote`, expected `local` or `remote`"},
        FaultCase{"mode_number", kRequired + "share_mode = 1\n", "wanted string or table"},
        FaultCase{"mode_boolean", kRequired + "share_mode = true\n", "wanted string or table"},
        FaultCase{"mode_array", kRequired + "share_mode = ['remote']\n", "wanted string or table"},
        FaultCase{"mode_table_unknown", kRequired + "share_mode = { Remote = {} }\n",
                  "unknown variant `Remote`"},
        FaultCase{"mode_table_two_keys", kRequired + "share_mode = { remote = {}, local = {} }\n",
                  "wanted exactly 1 element, found 2 elements"},
        FaultCase{"mode_table_with_content", kRequired + "share_mode = { remote = 1 }\n",
                  "wanted an empty table or an empty array"},
        FaultCase{"port_twice", "host_name = 'h'\nport = 1\nport = 2\ndevice_id = 'd'\n",
                  "duplicate key `port` in document root"},
        FaultCase{"port_bare_and_quoted", "host_name = 'h'\nport = 1\n\"port\" = 1\ndevice_id = 'd'\n",
                  "duplicate key `port` in document root"},
        FaultCase{"duplicate_before_type_fault", "port = 'x'\nport = 'y'\n", "duplicate key `port`"},
        FaultCase{"share_key_twice", kRequired + "[[shares]]\nid = 'a'\nname = 'n'\nid = 'b'\npath = '/p'\n",
                  "duplicate key `id` in table `shares`"},
        FaultCase{"inline_share_key_twice", kRequired + "shares = [{ id = 'a', id = 'b' }]\n",
                  "duplicate key `id` in table `shares`"},
        FaultCase{"table_twice", kRequired + "[extra]\na = 1\n[extra]\nb = 2\n",
                  "duplicate key `extra` in document root"},
        FaultCase{"dotted_key_twice", kRequired + "a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`"},
        FaultCase{"dotted_key_over_a_value", kRequired + "a = 1\na.b = 2\n",
                  "duplicate key `a` in document root"},
        FaultCase{"header_over_a_value", kRequired + "extra = 1\n[extra.b]\n",
                  "duplicate key `extra` in document root"},
        FaultCase{"table_over_array_of_tables", kRequired + "[[shares]]\nid = 'a'\n[shares]\n",
                  "duplicate key `shares` in document root"},
        FaultCase{"nested_table_key_twice", kRequired + "[a.b]\nx = 1\nx = 2\n",
                  "duplicate key `x` in table `a.b`"},
        FaultCase{"header_lookalike_inside_a_string", "s = \"\"\"\n[fake]\n\"\"\"\nport = 1\nport = 2\n",
                  "duplicate key `port` in document root"},
        FaultCase{"share_without_path", kRequired + "[[shares]]\nid = 'a'\nname = 'n'\n",
                  "missing field `path`"},
        FaultCase{"share_without_anything", kRequired + "[[shares]]\n", "missing field `id`"},
        FaultCase{"share_path_boolean", kRequired + "[[shares]]\nid = 'a'\nname = 'n'\npath = true\n",
                  "invalid type: boolean `true`, expected path string"},
        FaultCase{"share_scope_capitalised",
                  kRequired + "[[shares]]\nid = 'a'\nname = 'n'\npath = '/p'\nscope = 'LOCAL'\n",
                  "unknown variant `LOCAL`"},
        FaultCase{"shares_not_a_list", kRequired + "shares = 'x'\n",
                  "invalid type: string \"x\", expected a sequence"},
        FaultCase{"shares_as_one_table", kRequired + "[shares]\nid = 'a'\n",
                  "invalid type: map, expected a sequence"},
        FaultCase{"share_not_a_table", kRequired + "shares = [5]\n",
                  "invalid type: integer `5`, expected struct ShareConfig"},
        FaultCase{"share_array_too_short", kRequired + "shares = [['a', 'b']]\n",
                  "invalid length 2, expected struct ShareConfig with 6 elements"},
        FaultCase{"share_array_too_long",
                  kRequired + "shares = [['a', 'b', '/c', 'pw', 'local', false, 1]]\n", "invalid length 7"},
        FaultCase{"share_array_wrong_type", kRequired + "shares = [['a', 'b', '/c', 5]]\n",
                  "invalid type: integer `5`, expected a string"},
        FaultCase{"first_fault_in_the_file_wins", "read_only = 1\nport = 'x'\n",
                  "invalid type: integer `1`, expected a boolean"},
        FaultCase{"type_fault_before_missing_field", "port = 'x'\n",
                  "invalid type: string \"x\", expected u16"},
        FaultCase{"syntax_error", "host_name = = 1\n", "TOML parse error at line 1, column 13"},
        FaultCase{"unterminated_string", "host_name = \"h\nport = 1\n", "TOML parse error at line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RenderCase {
  const char* name;
  friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  // The complete message, including the final newline, as it is compared for equality.
  std::string report;
};

class SettingsLegacyReport : public testing::TestWithParam<RenderCase> {};

// Compares the entire text, so spacing, gutter width and the number of carets all matter.
TEST_P(SettingsLegacyReport, PointsAtTheFault) {
  auto config = parse_legacy_config(GetParam().text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLegacyReport,
    testing::Values(RenderCase{"value_of_wrong_type",
                               "host_name = \"h\"\nport = \"7391\"\ndevice_id = \"d\"\n",
                               "TOML parse error at line 2, column 8\n"
                               "  |\n"
                               "2 | port = \"7391\"\n"
                               "  |        ^^^^^^\n"
                               "invalid type: string \"7391\", expected u16\n"},
                    RenderCase{"duplicate_key_marks_the_key", "host_name = 'h'\nport = 1\n\"port\" = 2\n",
                               "TOML parse error at line 3, column 1\n"
                               "  |\n"
                               "3 | \"port\" = 2\n"
                               "  | ^^^^^^\n"
                               "duplicate key `port` in document root\n"},
                    RenderCase{"columns_count_characters", kRequired + "shares = [[\"é\", \"n\", 5]]\n",
                               "TOML parse error at line 4, column 22\n"
                               "  |\n"
                               "4 | shares = [[\"é\", \"n\", 5]]\n"
                               "  |                      ^\n"
                               "invalid type: integer `5`, expected path string\n"},
                    RenderCase{"gutter_grows_with_the_line_number", std::string(9, '\n') + "port = 70000\r\n",
                               "TOML parse error at line 10, column 8\n"
                               "   |\n"
                               "10 | port = 70000\n"
                               "   |        ^^^^^\n"
                               "invalid value: integer `70000`, expected u16\n"},
                    RenderCase{"missing_field_in_a_share_marks_its_header",
                               kRequired + "\n[[shares]]\nid = 'a'\npath = '/p'\n",
                               "TOML parse error at line 5, column 1\n"
                               "  |\n"
                               "5 | [[shares]]\n"
                               "  | ^^^^^^^^^^\n"
                               "missing field `name`\n"},
                    RenderCase{"empty_file", "",
                               "TOML parse error at line 1, column 1\n"
                               "  |\n"
                               "1 | \n"
                               "  | ^\n"
                               "missing field `host_name`\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards against the reader rewriting, moving or deleting the file: a second read must succeed
// with an equal record, and the contents must match what was written.
TEST(SettingsLegacyFile, ReadingTwiceGivesTheSameRecordAndLeavesTheFile) {
  TempDir temp;
  const fs::path file = temp.path() / "config.toml";
  const std::string text = kRequired + "[[shares]]\nid = 'a'\nname = 'A'\npath = '/a'\n";
  write_file(file, text);
  auto first = read_legacy_config(file);
  auto second = read_legacy_config(file);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // The outer result was checked above; this checks the inner optional, which would be empty if
  // the file had been taken as missing.
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ((*first)->shares.size(), 1u);
  EXPECT_EQ(read_file(file), text);
}

struct FileCase {
  const char* name;
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
  std::function<void(const fs::path&)> make;  // prepares the file at the given path
  std::optional<CoreError::Kind> error;       // nullopt: read without error
  // Matters just when error is nullopt; the test does not look at it for failing cases.
  bool present;                               // a record comes back
};

class SettingsLegacyFileRead : public testing::TestWithParam<FileCase> {};

// Lets the case set up the path first, then checks either the error kind or whether a record is
// present. The missing case does nothing in make and relies on config.toml not existing in the
// temporary directory.
TEST_P(SettingsLegacyFileRead, Outcome) {
  TempDir temp;
  const fs::path file = temp.path() / "config.toml";
  GetParam().make(file);
  auto config = read_legacy_config(file);
  if (GetParam().error) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), *GetParam().error) << config.error().message();
  } else {
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->has_value(), GetParam().present);
  }
}

// A missing file is a success without a record, whereas a folder at that path is an Io error. In
// the not_utf8 case the byte 0xE9 is followed by a quote, which is not valid UTF-8. That text also
// lacks device_id, so expecting Io rather than TomlDe shows that the encoding is checked before
// the fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLegacyFileRead,
    testing::Values(
        FileCase{"missing", [](const fs::path&) {}, std::nullopt, false},
        FileCase{"valid", [](const fs::path& p) { write_file(p, kRequired); }, std::nullopt, true},
        FileCase{"not_utf8", [](const fs::path& p) { write_file(p, "host_name = \"caf\xe9\"\nport = 1\n"); },
                 CoreError::Kind::Io, false},
        FileCase{"a_folder", [](const fs::path& p) { fs::create_directory(p); }, CoreError::Kind::Io, false},
        FileCase{"not_a_record", [](const fs::path& p) { write_file(p, "port = 1\n"); },
                 CoreError::Kind::TomlDe, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither `no` nor `such` is created, so the lookup fails at a parent folder rather than at the
// file itself. The outcome must be the same as for a missing file: success with an empty optional.
TEST(SettingsLegacyFile, MissingFolderOnThePathIsNotAnError) {
  TempDir temp;
  auto config = read_legacy_config(temp.path() / "no" / "such" / "config.toml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(*config);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
