/*
 * Checks UTF-8 repair, lower-casing and white-space trimming against tables of literal byte
 * strings. Each row of a table feeds one parameterized test with an input and the output it must
 * give. The three functions under test share one decoder, so the malformed rows in each table also
 * pin down how it splits bad bytes. One plain test covers a lower-cased result too long for the
 * first buffer.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

const std::string kFffd = "\xEF\xBF\xBD";

// The count in a row says into how many invalid subparts the decoder must split the input, one
// U+FFFD for each.
std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores. PrintTo shows it in place of raw bytes that may not be valid
// text.
struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }
};

class LossyUtf8 : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8, ReplacesEachMaximalSubpart) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(lossy_utf8(c.input), c.expected);
  // Valid input comes back unchanged, while invalid input has bad bytes replaced and so differs.
  // Comparing the two columns therefore tells whether the row is valid, without a separate flag.
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
}

// F0 8F BF BF gives four replacements: F0 needs a second byte in 90..BF, so it fails alone, and
// the three bytes left cannot start a sequence. F0 9F 98 before C3 gives only one, because all
// three bytes fit before the sequence breaks off. Literals are split where the next letter is a
// hex digit, since "\x80b" would read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyUtf8,
    testing::Values(LossyCase{"Empty", "", ""}, LossyCase{"Ascii", "plain text", "plain text"},
                    LossyCase{"Unicode",
                              "\xC3\x9Cn\xC3\xAF"
                              "code",
                              "\xC3\x9Cn\xC3\xAF"
                              "code"},
                    LossyCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    LossyCase{"MaxScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                    LossyCase{"LoneContinuation",
                              "a\x80"
                              "b",
                              "a" + kFffd + "b"},
                    LossyCase{"TwoContinuations", "\x80\xBF", replacements(2)},
                    // A truncated sequence is one subpart, however many bytes it had.
                    LossyCase{"TruncatedThreeByte",
                              "\xE2\x82"
                              "x",
                              kFffd + "x"},
                    LossyCase{"TruncatedFourByteAtEnd", "ok\xF0\x9F\x98", "ok" + kFffd},
                    LossyCase{"LeadThenLead", "\xE2\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
                    // Overlongs: C0/C1 never start a sequence; E0 80 fails at the second byte.
                    LossyCase{"OverlongSlash", "\xC0\xAF", replacements(2)},
                    LossyCase{"OverlongThreeByte", "\xE0\x80\xAF", replacements(3)},
                    LossyCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", replacements(4)},
                    // Surrogates encoded in UTF-8 (ED A0..BF) are not scalar values.
                    LossyCase{"EncodedHighSurrogate", "\xED\xA0\x80", replacements(3)},
                    LossyCase{"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", replacements(6)},
                    LossyCase{"AboveMax", "\xF4\x90\x80\x80", replacements(4)},
                    LossyCase{"F5Lead", "\xF5\x80", replacements(2)}, LossyCase{"FFByte", "\xFF", kFffd},
                    LossyCase{"ValidPrefixThenBad",
                              "\xF0\x9F\x98"
                              "\xC3\xA9",
                              kFffd + "\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LowerCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const LowerCase& c, std::ostream* os) { *os << c.name; }
};

class ToLower : public testing::TestWithParam<LowerCase> {};

TEST_P(ToLower, FullRootMapping) { EXPECT_EQ(to_lower(GetParam().input), GetParam().expected); }

// The byte length may change either way: the Kelvin sign shrinks from three bytes to one, and
// U+0130 grows from two to three. Deseret U+10400 becomes U+10428, which passes through UTF-16 as
// the surrogate pair D801 DC00 turning into D801 DC28.
INSTANTIATE_TEST_SUITE_P(Cases, ToLower,
                         testing::Values(LowerCase{"Empty", "", ""},
                                         LowerCase{"Ascii", "Hello WORLD", "hello world"},
                                         LowerCase{"Unicode",
                                                   "\xC3\x9Cn\xC3\xAF"
                                                   "code",
                                                   "\xC3\xBCn\xC3\xAF"
                                                   "code"},
                                         // ΟΔΟΣ: the last sigma takes its final form.
                                         LowerCase{"FinalSigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                                                   "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
                                         LowerCase{"MedialSigma", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
                                         // U+0130 grows to "i" + U+0307 in the root locale.
                                         LowerCase{"DottedCapitalI", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
                                         LowerCase{"KelvinSign", "\xE2\x84\xAA", "k"},
                                         LowerCase{"Deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
                                         LowerCase{"InvalidMadeLossy",
                                                   "A\xFF"
                                                   "B",
                                                   "a" + kFffd + "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToLowerLength, ManyExpandingCharactersOutgrowTheFirstBuffer) {
  std::string input;
  std::string expected;
  // 100 characters are 100 UTF-16 units, so the first buffer has 116. The result needs 200, which
  // forces the second, resized call.
  for (int i = 0; i < 100; ++i) {
    input += "\xC4\xB0";
    expected += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower(input), expected);
}

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimWhiteSpace : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesWhiteSpaceAtBothEnds) {
  // Bound by reference, because the trimmed view points into this string and the address checks
  // below need the same buffer.
  const std::string& input = GetParam().input;
  const std::string_view trimmed = trim_white_space(input);
  EXPECT_EQ(trimmed, GetParam().expected);
  // A view into the argument, not a copy.
  if (!trimmed.empty()) {
    EXPECT_GE(trimmed.data(), input.data());
    EXPECT_LE(trimmed.data() + trimmed.size(), input.data() + input.size());
  }
}

// For " a b " the first kept byte is at 1 and the last kept code point ends at 4, so the view is
// the three bytes "a b". With spaces alone nothing is kept and the view is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpace,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlySpaces", " \t\r\n ", ""},
                    TrimCase{"Ascii", "  name\t\n", "name"}, TrimCase{"InnerKept", " a b ", "a b"},
                    TrimCase{"IdeographicSpace", "\xE3\x80\x80name\xE3\x80\x80", "name"},
                    TrimCase{"NoBreakSpace", "\xC2\xA0name\xC2\xA0", "name"},
                    TrimCase{"LineSeparatorAndNel", "\xE2\x80\xA8\xC2\x85x\xE2\x80\xA9", "x"},
                    // Zero width space is not White_Space.
                    TrimCase{"ZeroWidthSpaceKept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    TrimCase{"InvalidBytesKept", " \xFF ", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
