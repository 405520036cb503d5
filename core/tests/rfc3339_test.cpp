/*
 * Checks conversion between instants and RFC 3339 text in both directions. One table feeds
 * instants to the formatter, a second feeds valid text to the parser, and a third feeds malformed
 * text and looks for a word in the error. The remaining tests cover clock time points, the current
 * time and a round trip. An instant is a pair of whole seconds since 1970 and nanoseconds counted
 * forward from that second, so times before the epoch have negative seconds but nanoseconds that
 * are still zero or more.
 */
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;

// 2024-03-05 is day 19,787 after the epoch: 19,787 * 86,400 = 1,709,596,800, plus 25,689 seconds
// for 07:08:09.
constexpr std::int64_t k20240305T070809 = 1'709'622'489;
// The first second that can be written with a four-digit year, 719,528 days of 86,400 seconds
// before 1970. One second less must be refused.
constexpr std::int64_t kYear0 = -62'167'219'200;       // 0000-01-01T00:00:00Z
// The last second that still fits a four-digit year. One more would need a fifth digit.
constexpr std::int64_t kLastOf9999 = 253'402'300'799;  // 9999-12-31T23:59:59Z

// One instant and its text. An expected value of nullopt means the formatter must refuse the
// instant instead of writing something approximate.
struct FormatCase {
  const char* name;
  UnixTime at;
  std::optional<std::string> expected;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name instead of
  // a dump of the struct's bytes.
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatRfc3339 : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339, WritesUtcWithShortestFraction) {
  EXPECT_EQ(format_rfc3339(GetParam().at), GetParam().expected);
}

// Trailing zeros of the fraction are dropped but leading ones stay: 1,234,500 ns is .001234500 and
// is written .0012345, while 0 ns loses the point as well. Half a second before the epoch is {-1,
// 500'000'000}, one second back and half a second forward, hence 23:59:59.5. A nanosecond count of
// 1,000,000,000 is refused, not carried into the next second, and the two 64-bit extremes must be
// refused without overflowing on the way.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRfc3339,
    testing::Values(
        FormatCase{"Epoch", {0, 0}, "1970-01-01T00:00:00Z"},
        FormatCase{"QuarterSecond", {k20240305T070809, 250'000'000}, "2024-03-05T07:08:09.25Z"},
        FormatCase{"WholeSecond", {k20240305T070809, 0}, "2024-03-05T07:08:09Z"},
        FormatCase{"OneNanosecond", {k20240305T070809, 1}, "2024-03-05T07:08:09.000000001Z"},
        FormatCase{"AllNineDigits", {k20240305T070809, 999'999'999}, "2024-03-05T07:08:09.999999999Z"},
        FormatCase{"HundredNanoStep", {k20240305T070809, 1'234'500}, "2024-03-05T07:08:09.0012345Z"},
        FormatCase{"LeapDay", {1'709'208'000, 0}, "2024-02-29T12:00:00Z"},
        FormatCase{"OneSecondBeforeEpoch", {-1, 0}, "1969-12-31T23:59:59Z"},
        FormatCase{"HalfSecondBeforeEpoch", {-1, 500'000'000}, "1969-12-31T23:59:59.5Z"},
        FormatCase{"OneDayBeforeEpoch", {-86'400, 0}, "1969-12-31T00:00:00Z"},
        FormatCase{"Year0", {kYear0, 0}, "0000-01-01T00:00:00Z"},
        FormatCase{"BeforeYear0", {kYear0 - 1, 0}, std::nullopt},
        FormatCase{"LastSecondOf9999", {kLastOf9999, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
        FormatCase{"Year10000", {kLastOf9999 + 1, 0}, std::nullopt},
        FormatCase{"FarFuture", {std::numeric_limits<std::int64_t>::max(), 0}, std::nullopt},
        FormatCase{"FarPast", {std::numeric_limits<std::int64_t>::min(), 0}, std::nullopt},
        FormatCase{"NanosOutOfRange", {0, 1'000'000'000}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatRfc3339TimePoint, SplitsNegativeTimesIntoWholeSecondsAndPositiveNanos) {
  // One nanosecond before the epoch has to round down to second -1 with 999,999,999 ns left over.
  // Rounding toward zero would give second 0 and a negative remainder, which the formatter's range
  // does not allow.
  const auto before_epoch = std::chrono::system_clock::time_point{} - 1ns;
  EXPECT_EQ(to_unix_time(before_epoch), (UnixTime{-1, 999'999'999}));
  EXPECT_EQ(format_rfc3339(before_epoch), "1969-12-31T23:59:59.999999999Z");

  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s + 250ms;
  EXPECT_EQ(format_rfc3339(at), "2024-03-05T07:08:09.25Z");
  EXPECT_EQ(format_rfc3339_or_empty(at), "2024-03-05T07:08:09.25Z");
}

// The clock's own range (nanoseconds in 64 bits) ends well inside 0..9999;
// its extremes convert without overflow.
TEST(FormatRfc3339TimePoint, ClockExtremes) {
  using Clock = std::chrono::system_clock;
  // The minimum is -9,223,372,036.854775808 s, which rounds down to second -9,223,372,037 plus
  // 145,224,192 ns. That whole second expressed in nanoseconds is already below the 64-bit
  // minimum, so a split that multiplies it back and subtracts would overflow.
  EXPECT_EQ(format_rfc3339_or_empty(Clock::time_point::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339_or_empty(Clock::time_point::min()), "1677-09-21T00:12:43.145224192Z");
}

TEST(NowRfc3339, IsParseableUtcCloseToTheClock) {
  // The two clock readings bracket the call, so the parsed text must lie between them. This holds
  // only if the text keeps the clock's full resolution: cut to milliseconds, it could fall before
  // the first reading. It also assumes the system clock is not set back during the test.
  const UnixTime before = to_unix_time(std::chrono::system_clock::now());
  const std::string now = now_rfc3339();
  const UnixTime after = to_unix_time(std::chrono::system_clock::now());
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.back(), 'Z');
  const auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
}

// Valid text and the single instant it must yield. Different spellings of one moment share the
// same expected value.
struct ParseCase {
  const char* name;
  std::string text;
  UnixTime expected;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseRfc3339 : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339, ReadsTheInstant) {
  const auto parsed = parse_rfc3339(GetParam().text);
  // The streamed error is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().expected);
}

// An offset is subtracted to reach UTC: 09:08:09+02:00 is 07:08:09, and 23:38:09-07:30 on the 4th
// becomes 07:08:09 on the 5th. Digits past the ninth are cut, not rounded, so .1234567899 gives
// 123,456,789 ns. Second 60 is accepted and lands on the next second, here 2017-01-01T00:00:00Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339,
    testing::Values(
        ParseCase{"Utc", "2024-03-05T07:08:09.25Z", {k20240305T070809, 250'000'000}},
        ParseCase{
            "PositiveOffsetWithFraction", "2024-03-05T09:08:09.25+02:00", {k20240305T070809, 250'000'000}},
        ParseCase{"NegativeOffsetAcrossMidnight", "2024-03-04T23:38:09-07:30", {k20240305T070809, 0}},
        ParseCase{"NegativeZeroOffset", "2024-03-05T07:08:09-00:00", {k20240305T070809, 0}},
        ParseCase{"LowerCaseSeparators", "2024-03-05t07:08:09z", {k20240305T070809, 0}},
        ParseCase{"SpaceSeparator", "2024-03-05 07:08:09Z", {k20240305T070809, 0}},
        ParseCase{"OneNanosecond", "2024-03-05T07:08:09.000000001Z", {k20240305T070809, 1}},
        ParseCase{
            "DigitsBeyondNineDropped", "2024-03-05T07:08:09.1234567899Z", {k20240305T070809, 123'456'789}},
        ParseCase{"BeforeEpoch", "1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
        ParseCase{"Year0", "0000-01-01T00:00:00Z", {kYear0, 0}},
        ParseCase{"LeapDay", "2024-02-29T12:00:00Z", {1'709'208'000, 0}},
        ParseCase{"LeapSecond", "2016-12-31T23:59:60Z", {1'483'228'800, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that must be rejected, with a fragment the message has to contain. Matching a fragment
// leaves the rest of the wording free to change.
struct BadCase {
  const char* name;
  std::string text;
  std::string error_mentions;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class ParseRfc3339Error : public testing::TestWithParam<BadCase> {};

TEST_P(ParseRfc3339Error, SaysWhatIsWrong) {
  const auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_FALSE(parsed) << "parsed as " << parsed->seconds;
  EXPECT_NE(parsed.error().find(GetParam().error_mentions), std::string::npos) << parsed.error();
}

// The fragment names the part that failed, so a case also checks where parsing stopped. 1900 is
// divisible by 100 but not by 400, so it has no February 29. Second 61 is rejected although 60 is
// allowed, and a single trailing blank is enough to fail.
INSTANTIATE_TEST_SUITE_P(Cases, ParseRfc3339Error,
                         testing::Values(BadCase{"Empty", "", "year"},
                                         BadCase{"TwoDigitYear", "24-03-05T07:08:09Z", "year"},
                                         BadCase{"Month13", "2024-13-05T07:08:09Z", "month"},
                                         BadCase{"Month0", "2024-00-05T07:08:09Z", "month"},
                                         BadCase{"February30", "2024-02-30T07:08:09Z", "day"},
                                         BadCase{"February29NotLeap", "2023-02-29T07:08:09Z", "day"},
                                         BadCase{"February29Of1900", "1900-02-29T07:08:09Z", "day"},
                                         BadCase{"NoTimeSeparator", "2024-03-05X07:08:09Z", "\"T\""},
                                         BadCase{"DateOnly", "2024-03-05", "\"T\""},
                                         BadCase{"Hour24", "2024-03-05T24:00:00Z", "time"},
                                         BadCase{"Minute60", "2024-03-05T07:60:09Z", "time"},
                                         BadCase{"Second61", "2024-03-05T07:08:61Z", "time"},
                                         BadCase{"NoZone", "2024-03-05T07:08:09", "offset"},
                                         BadCase{"EmptyFraction", "2024-03-05T07:08:09.Z", "digits"},
                                         BadCase{"OffsetWithoutColon", "2024-03-05T07:08:09+0200", "offset"},
                                         BadCase{"OffsetHour24", "2024-03-05T07:08:09+24:00", "offset"},
                                         BadCase{"TrailingText", "2024-03-05T07:08:09Z ", "after"},
                                         BadCase{"SignedYear", "+2024-03-05T07:08:09Z", "year"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers both ends of the year range and an instant just after second -1 begins, where a mistake
// in sign or in zero padding would shift the result. Equality includes the nanoseconds, so no
// digit may be lost.
TEST(Rfc3339RoundTrip, FormattedTextParsesBackToTheSameInstant) {
  for (const UnixTime at : {UnixTime{k20240305T070809, 250'000'000}, UnixTime{-1, 1}, UnixTime{kYear0, 7},
                            UnixTime{kLastOf9999, 999'999'999}}) {
    const auto text = format_rfc3339(at);
    ASSERT_TRUE(text);
    const auto parsed = parse_rfc3339(*text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, at) << *text;
  }
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
