/*
 * Runs a table of Range header values through answer_for_range and compares each outcome, rendered
 * as one line of text, with the line the row expects. describe folds the three kinds of answer
 * into that text, so a single comparison covers status, range positions and length. Rows that
 * carry a header also go straight to parse_byte_range, which holds the two functions to the same
 * verdict. A separate test gives the two formatting functions values at the top of the 64-bit
 * range.
 */
#include "server/http/byte_range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace quillet::server::http {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::string_literals;

// 2^40 = 1099511627776 does not fit in 32 bits, so the rows using it fail if a position or length
// is narrowed on the way. The 1 is widened before the shift because shifting a 32-bit int by 40 is
// undefined.
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// The answer as its status line would read, with the headers that carry the
// range, so a table row reads like the answer a player gets.
std::string describe(const RangeAnswer& answer, std::uint64_t total) {
  if (std::holds_alternative<WholeBody>(answer)) return "200";
  if (std::holds_alternative<Unsatisfiable>(answer)) return "416 " + unsatisfied_content_range(total);
  // The other two alternatives are ruled out above; were the variant to hold anything else,
  // std::get would throw and fail the row instead of describing it wrongly.
  const auto& range = std::get<ByteRange>(answer);
  // The length is printed beside the positions because both ends are inclusive: 100-199 is 199 -
  // 100 + 1 = 100 bytes, and an answer that is off by one shows up here.
  return "206 " + content_range(range, total) + " length " + std::to_string(range.length());
}

struct RangeCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Absent and empty are different cases: nullopt expects 200, while an empty value expects 416.
  std::optional<std::string> header;
  std::uint64_t total;
  std::string expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// RangeCase; without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class RangeAnswerTest : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeAnswerTest, AnswersAsThePlayerExpects) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(describe(answer_for_range(c.header, c.total), c.total), c.expected);
  // The grammar alone: a header that reaches it gives a range exactly when the answer is 206.
  if (c.header) {
    const auto range = parse_byte_range(*c.header, c.total);
    // Rows that carry a header yet expect 200, such as byte_above_ascii, must give no range here
    // either, just like the 416 rows.
    EXPECT_EQ(range.has_value(), c.expected.starts_with("206"));
  }
}

// With a total of 1000, "bytes=-100" starts at 1000 - 100 = 900, an end of 5000 is cut to the last
// byte, 999, and a start of 1000 is one past that byte, hence 416. 18446744073709551616 is 2^64,
// one more than 64 bits can hold. The huge_tail row covers 1099511627776 - 1099511627000 = 776
// bytes. The s suffix keeps a literal's full length: without it the zero byte in nul_byte would
// end the string, and the row would test plain "bytes=0-5".
INSTANTIATE_TEST_SUITE_P(
    Headers, RangeAnswerTest,
    testing::Values(RangeCase{"none", std::nullopt, 1000, "200"},
                    RangeCase{"open", "bytes=0-", 1000, "206 bytes 0-999/1000 length 1000"},
                    RangeCase{"closed", "bytes=100-199", 1000, "206 bytes 100-199/1000 length 100"},
                    RangeCase{"end_past_total", "bytes=900-5000", 1000, "206 bytes 900-999/1000 length 100"},
                    RangeCase{"suffix", "bytes=-100", 1000, "206 bytes 900-999/1000 length 100"},
                    RangeCase{"suffix_past_total", "bytes=-5000", 1000, "206 bytes 0-999/1000 length 1000"},
                    RangeCase{"spaces_around", "  \tbytes=5-9 \t ", 1000, "206 bytes 5-9/1000 length 5"},
                    RangeCase{"start_at_total", "bytes=1000-", 1000, "416 bytes */1000"},
                    RangeCase{"end_before_start", "bytes=10-5", 1000, "416 bytes */1000"},
                    RangeCase{"empty_file", "bytes=0-0", 0, "416 bytes */0"},
                    RangeCase{"empty_file_suffix", "bytes=-5", 0, "416 bytes */0"},
                    RangeCase{"empty_file_no_header", std::nullopt, 0, "200"},
                    RangeCase{"first_byte", "bytes=0-0", 10, "206 bytes 0-0/10 length 1"},
                    RangeCase{"last_byte", "bytes=-1", 10, "206 bytes 9-9/10 length 1"},
                    RangeCase{"open_middle", "bytes=5-", 10, "206 bytes 5-9/10 length 5"},
                    RangeCase{"end_far_past_total", "bytes=0-999999", 10, "206 bytes 0-9/10 length 10"},
                    RangeCase{"plus_signs", "bytes=+5-+9", 1000, "206 bytes 5-9/1000 length 5"},
                    RangeCase{"suffix_with_plus", "bytes=-+3", 10, "206 bytes 7-9/10 length 3"},
                    RangeCase{"leading_zeros", "bytes=007-0009", 1000, "206 bytes 7-9/1000 length 3"},
                    // Everything else is refused with 416, never served whole.
                    RangeCase{"several_ranges", "bytes=0-99,200-299", 1000, "416 bytes */1000"},
                    RangeCase{"other_unit", "items=0-5", 1000, "416 bytes */1000"},
                    RangeCase{"capitalised_unit", "Bytes=0-5", 1000, "416 bytes */1000"},
                    RangeCase{"space_before_equals", "bytes =0-5", 1000, "416 bytes */1000"},
                    RangeCase{"unit_alone", "bytes=", 1000, "416 bytes */1000"},
                    RangeCase{"no_dash", "bytes=5", 1000, "416 bytes */1000"},
                    RangeCase{"lone_dash", "bytes=-", 1000, "416 bytes */1000"},
                    RangeCase{"zero_suffix", "bytes=-0", 1000, "416 bytes */1000"},
                    RangeCase{"second_dash", "bytes=1-2-3", 1000, "416 bytes */1000"},
                    RangeCase{"negative_suffix_end", "bytes=-5-", 1000, "416 bytes */1000"},
                    RangeCase{"double_plus", "bytes=++5-9", 1000, "416 bytes */1000"},
                    RangeCase{"minus_sign", "bytes=5--9", 1000, "416 bytes */1000"},
                    RangeCase{"space_inside_start", "bytes= 5-9", 1000, "416 bytes */1000"},
                    RangeCase{"space_before_dash", "bytes=5 -9", 1000, "416 bytes */1000"},
                    RangeCase{"space_after_dash", "bytes=5- 9", 1000, "416 bytes */1000"},
                    RangeCase{"hex", "bytes=0x10-", 1000, "416 bytes */1000"},
                    RangeCase{"garbage", "garbage", 1000, "416 bytes */1000"},
                    RangeCase{"empty_value", "", 1000, "416 bytes */1000"},
                    RangeCase{"tab_inside", "bytes=0-\t5", 1000, "416 bytes */1000"},
                    RangeCase{"start_overflows", "bytes=18446744073709551616-", 1000, "416 bytes */1000"},
                    // An end that would be clamped anyway still has to be a 64-bit number.
                    RangeCase{"end_overflows", "bytes=0-18446744073709551616", 1000, "416 bytes */1000"},
                    RangeCase{"suffix_overflows", "bytes=-18446744073709551616", 1000, "416 bytes */1000"},
                    RangeCase{"suffix_max", "bytes=-18446744073709551615", 1000,
                              "206 bytes 0-999/1000 length 1000"},
                    RangeCase{"start_max", "bytes=18446744073709551615-", 1000, "416 bytes */1000"},
                    RangeCase{"huge_last_byte", "bytes=1099511627775-", kTiB,
                              "206 bytes 1099511627775-1099511627775/1099511627776 length 1"},
                    RangeCase{"huge_suffix", "bytes=-1099511627776", kTiB,
                              "206 bytes 0-1099511627775/1099511627776 length 1099511627776"},
                    RangeCase{"huge_tail", "bytes=1099511627000-", kTiB,
                              "206 bytes 1099511627000-1099511627775/1099511627776 length 776"},
                    RangeCase{"huge_past_end", "bytes=1099511627776-", kTiB, "416 bytes */1099511627776"},
                    // Values that are not visible ASCII count as no Range header at all.
                    RangeCase{"byte_above_ascii", "bytes=0-5\x80"s, 1000, "200"},
                    RangeCase{"utf8_text", "bytes=0-5\xC3\xA9"s, 1000, "200"},
                    RangeCase{"control_byte", "bytes=0-\x01"s, 1000, "200"},
                    RangeCase{"nul_byte", "bytes=0-5\0"s, 1000, "200"},
                    RangeCase{"delete_byte", "bytes=0-5\x7F"s, 1000, "200"},
                    RangeCase{"invisible_and_unsatisfiable", "bytes=5000-\x80"s, 1000, "200"},
                    RangeCase{"trailing_tab_is_visible", "bytes=0-5\t", 1000, "206 bytes 0-5/1000 length 6"}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ByteRangeFormat, WritesFullSixtyFourBitValues) {
  // 2^64 - 1, the largest total the type can hold. Its last byte is at kMax - 1, so the range
  // below is that single byte; a signed or narrower conversion in the formatting would change the
  // digits.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  EXPECT_EQ(content_range(ByteRange{kMax - 1, kMax - 1}, kMax),
            "bytes 18446744073709551614-18446744073709551614/18446744073709551615");
  EXPECT_EQ(unsatisfied_content_range(kMax), "bytes */18446744073709551615");
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server::http
