/*
 * Checks the random draws, the codes and tokens built from them, the hex and base32 encoders and
 * the constant-time comparison. ScopedRandomOverride feeds chosen 32-bit words to the calling
 * thread, which makes the random functions predictable, and its remaining() shows how many words a
 * call used. Most checks are tables of named cases run through one parameterised body; a few draw
 * from the real generator and can only assert ranges, lengths and distinctness.
 */
#include "core/codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

// One injected draw: `words` are handed out in order while `draw` runs. PrintTo makes GoogleTest
// show the case name in its output instead of a dump of the object.
struct CodeCase {
  const char* name;
  std::function<std::string()> draw;
  std::vector<std::uint32_t> words;
  std::string expected;
  friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }
};

class InjectedCode : public testing::TestWithParam<CodeCase> {};

// The remaining count matters as much as the text: zero left means that a refused word was really
// consumed and followed by a second draw, and that no case supplies a word too many.
TEST_P(InjectedCode, WritesTheDrawZeroPadded) {
  ScopedRandomOverride inject(GetParam().words);
  EXPECT_EQ(GetParam().draw(), GetParam().expected);
  EXPECT_EQ(inject.remaining(), 0u);
}

// 2^32 mod 1'000'000 is 967'296, so words from 4'294'000'000 up are refused for six digits; that
// case sits exactly on the limit. For five digits the limit is 4'294'900'000, which the largest
// word passes. An accepted word is reduced by the bound: 1'000'042 gives 42.
INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedCode,
    testing::Values(CodeCase{"Pin42", six_digit_code, {42}, "000042"},
                    CodeCase{"PinZero", six_digit_code, {0}, "000000"},
                    CodeCase{"PinLargest", six_digit_code, {999'999}, "999999"},
                    CodeCase{"PinReducedModuloBound", six_digit_code, {1'000'042}, "000042"},
                    // The last words of the 32-bit range would bias the result: drawn again.
                    CodeCase{"PinRejectsBiasedWord", six_digit_code, {4'294'000'000, 42}, "000042"},
                    CodeCase{"PairingCode7", five_digit_code, {7}, "00007"},
                    CodeCase{"PairingCodeLargest", five_digit_code, {99'999}, "99999"},
                    CodeCase{"PairingCodeRejectsBiasedWord", five_digit_code, {4'294'967'295, 7}, "00007"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UniformCase {
  const char* name;
  std::uint32_t bound;
  std::vector<std::uint32_t> words;
  std::uint32_t expected;
  // Words that must still be unread afterwards. A spare word in a case proves that the first one
  // was accepted without a second draw.
  std::size_t left_over;
  friend void PrintTo(const UniformCase& c, std::ostream* os) { *os << c.name; }
};

class UniformBelowRejection : public testing::TestWithParam<UniformCase> {};

// With bound 9000, 2^32 mod 9000 is 5296, so the limit is 4'294'962'000: that word is refused and
// the one below it gives 8999. With bound 1 the result can only be 0 and the supplied word stays
// unread.
TEST_P(UniformBelowRejection, DrawsAgainOnlyForWordsPastTheLastFullCycle) {
  const UniformCase& c = GetParam();
  ScopedRandomOverride inject(c.words);
  EXPECT_EQ(uniform_below(c.bound), c.expected);
  EXPECT_EQ(inject.remaining(), c.left_over);
}

// For a bound n the accepted words are those below 2^32 - (2^32 mod n).
INSTANTIATE_TEST_SUITE_P(
    Cases, UniformBelowRejection,
    testing::Values(
        UniformCase{"MillionLastAccepted", 1'000'000, {4'293'999'999, 1}, 999'999, 1},
        UniformCase{"MillionFirstRejected", 1'000'000, {4'294'000'000, 1}, 1, 0},
        UniformCase{
            "MillionSeveralRejected", 1'000'000, {4'294'967'295, 4'294'500'000, 4'294'000'000, 3}, 3, 0},
        UniformCase{"HostNumberFirstRejected", 9000, {4'294'962'000, 4'294'961'999}, 4'294'961'999 % 9000, 0},
        UniformCase{"ThreeRejectsOnlyTheTopWord", 3, {4'294'967'295, 4'294'967'294}, 2, 0},
        UniformCase{"PowerOfTwoRejectsNothing", 0x8000'0000u, {0xFFFF'FFFFu, 5}, 0x7FFF'FFFFu, 1},
        UniformCase{
            "JustAboveHalfRejectsTheUpperHalf", 0x8000'0001u, {0x8000'0001u, 0x8000'0000u}, 0x8000'0000u, 0},
        UniformCase{"LargestBound", 0xFFFF'FFFFu, {0xFFFF'FFFFu, 0xFFFF'FFFEu}, 0xFFFF'FFFEu, 0},
        UniformCase{"BoundOneNeedsNoDraw", 1, {123}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// No override here, so only properties that hold for any draw are asserted. The bound 0x8000'0001
// refuses nearly half of all words, which makes the retry run often with real input.
TEST(UniformBelow, RealDrawsStayBelowTheBound) {
  for (const std::uint32_t bound : {2u, 10u, 9000u, 1'000'000u, 0x8000'0001u, 0xFFFF'FFFFu}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(uniform_below(bound), bound);
  }
  // Staying below the bound would also hold for a function stuck on one value; this shows that all
  // ten results are reached.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(uniform_below(10));
  EXPECT_EQ(seen.size(), 10u);  // misses a value with probability below 1e-90
}

// The inner override hides the outer one without using up its words; when it is destroyed, the
// outer one continues with its own first word.
TEST(ScopedRandomOverride, NestsAndFallsBackToTheRealGenerator) {
  ScopedRandomOverride outer({1});
  {
    ScopedRandomOverride inner({2});
    EXPECT_EQ(six_digit_code(), "000002");
  }
  EXPECT_EQ(six_digit_code(), "000001");
  EXPECT_EQ(outer.remaining(), 0u);
  // Exhausted: draws come from the generator again.
  EXPECT_EQ(six_digit_code().size(), 6u);
}

// The other thread must get a real draw while this one holds an override. join() comes before
// `other` is read, so there is no race on the string, and the word 42 is still there for this
// thread.
TEST(ScopedRandomOverride, LeavesOtherThreadsAlone) {
  ScopedRandomOverride inject({42});
  std::string other;
  std::thread([&] { other = six_digit_code(); }).join();
  EXPECT_EQ(other.size(), 6u);
  EXPECT_EQ(inject.remaining(), 1u);
  EXPECT_EQ(six_digit_code(), "000042");
}

// Bytes come out of each word low byte first, so 0x03020100 is written as 00 01 02 03 and the last
// word as fc fd fe ff. Eight words make 32 bytes and therefore 64 digits.
TEST(RandomToken, InjectedBytesAreHexEncodedInOrder) {
  ScopedRandomOverride inject(
      {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0xfffefdfc});
  EXPECT_EQ(random_token(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1bfcfdfeff");
  EXPECT_EQ(inject.remaining(), 0u);
}

// Uses the real generator, so only the shape is fixed. The set would shrink if two of the 50
// tokens were equal.
TEST(RandomToken, IsSixtyFourLowerCaseHexDigits) {
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 50u);
}

// Six bytes take two words. The second, 0x88776655, supplies only 55 and 66; its upper half is
// dropped and not kept for a later call, which is why nothing remains.
TEST(RandomBytes, PartialWordTakesItsLowBytes) {
  ScopedRandomOverride inject({0x44332211, 0x88776655});
  std::array<std::byte, 6> bytes{};
  random_bytes(bytes);
  EXPECT_EQ(hex_encode(bytes), "112233445566");
  EXPECT_EQ(inject.remaining(), 0u);
}

struct HexCase {
  const char* name;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }
};

class HexEncode : public testing::TestWithParam<HexCase> {};

// Runs both overloads, text and byte span, on the same data, so they cannot drift apart.
TEST_P(HexEncode, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::string& bytes = GetParam().bytes;
  EXPECT_EQ(hex_encode(bytes), GetParam().expected);
  EXPECT_EQ(hex_encode(std::as_bytes(std::span(bytes.data(), bytes.size()))), GetParam().expected);
}

// The "Edges" bytes begin with a zero byte. The explicit length keeps the string from ending
// there, as it would when built from a plain C string.
INSTANTIATE_TEST_SUITE_P(Cases, HexEncode,
                         testing::Values(HexCase{"Empty", "", ""},
                                         HexCase{"Edges", std::string("\x00\x0F\xA0\xFF", 4), "000fa0ff"},
                                         HexCase{"AllNibbles", "\x01\x23\x45\x67\x89\xAB\xCD\xEF",
                                                 "0123456789abcdef"},
                                         HexCase{"Text", "Hi", "4869"}),
                         [](const auto& info) { return std::string(info.param.name); });

// hex_decode takes back exactly what hex_encode writes.
struct HexDecodeCase {
  const char* name;
  std::string text;
  // nullopt means that the text must be refused; a decoded value that is merely empty is a
  // different, valid result.
  std::optional<std::string> bytes;
  friend void PrintTo(const HexDecodeCase& c, std::ostream* os) { *os << c.name; }
};

class HexDecode : public testing::TestWithParam<HexDecodeCase> {};

// When decoding succeeds, encoding again must give back the same text, so each decodable case also
// checks the round trip.
TEST_P(HexDecode, ReadsLowerCaseDigitPairsOnly) {
  EXPECT_EQ(hex_decode(GetParam().text), GetParam().bytes);
  if (GetParam().bytes) {
    EXPECT_EQ(hex_encode(*GetParam().bytes), GetParam().text);
  }
}

// "/" and ":" are the characters just before "0" and just after "9", and "g" follows "f", so an
// off-by-one in the digit ranges shows up. "0x00" has an even length and fails because of the "x",
// not the length check.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexDecode,
    testing::Values(HexDecodeCase{"Empty", "", std::string()},
                    HexDecodeCase{"Edges", "000fa0ff", std::string("\x00\x0F\xA0\xFF", 4)},
                    HexDecodeCase{"AllNibbles", "0123456789abcdef", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF")},
                    HexDecodeCase{"OddLength", "abc", std::nullopt},
                    HexDecodeCase{"UpperCase", "0A", std::nullopt},
                    HexDecodeCase{"PastF", "0g", std::nullopt},
                    HexDecodeCase{"BelowZero", "/0", std::nullopt},
                    HexDecodeCase{"BetweenNineAndA", "3:", std::nullopt},
                    HexDecodeCase{"Space", "0 ", std::nullopt},
                    HexDecodeCase{"Prefix", "0x00", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Base32Case {
  const char* name;
  std::string bytes;
  std::string expected;
  friend void PrintTo(const Base32Case& c, std::ostream* os) { *os << c.name; }
};

class Base32Encode : public testing::TestWithParam<Base32Case> {};

// Each character carries five bits and the last group is filled with zero bits. "f" is 01100110:
// 01100 is 12, "m", and 110 filled up to 11000 is 24, "y".
TEST_P(Base32Encode, WritesRfc4648InLowerCaseWithoutPadding) {
  const std::string& bytes = GetParam().bytes;
  EXPECT_EQ(base32_encode(std::as_bytes(std::span(bytes.data(), bytes.size()))), GetParam().expected);
}

// RFC 4648, section 10, in lower case and without "=", and bytes that reach
// both ends of the alphabet.
INSTANTIATE_TEST_SUITE_P(Cases, Base32Encode,
                         testing::Values(Base32Case{"Empty", "", ""}, Base32Case{"OneByte", "f", "my"},
                                         Base32Case{"TwoBytes", "fo", "mzxq"}, Base32Case{"ThreeBytes", "foo", "mzxw6"},
                                         Base32Case{"FourBytes", "foob", "mzxw6yq"},
                                         Base32Case{"FiveBytes", "fooba", "mzxw6ytb"},
                                         Base32Case{"SixBytes", "foobar", "mzxw6ytboi"},
                                         Base32Case{"AllZero", std::string(5, '\0'), "aaaaaaaa"},
                                         Base32Case{"AllOne", std::string(10, '\xFF'), "7777777777777777"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EqCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
  friend void PrintTo(const EqCase& c, std::ostream* os) { *os << c.name; }
};

class ConstantTimeEq : public testing::TestWithParam<EqCase> {};

// Compares in both argument orders, so a loop that follows the length of only one side would be
// noticed. Only the answer is checked, not the time taken.
TEST_P(ConstantTimeEq, ComparesAllBytes) {
  EXPECT_EQ(constant_time_eq(GetParam().a, GetParam().b), GetParam().equal);
  EXPECT_EQ(constant_time_eq(GetParam().b, GetParam().a), GetParam().equal);
}

// "DiffersAfterNul" has its difference behind a zero byte, where a C string comparison would
// already have stopped and called the two equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantTimeEq,
    testing::Values(EqCase{"BothEmpty", "", "", true}, EqCase{"OneEmpty", "1", "", false},
                    EqCase{"Same", "123456", "123456", true}, EqCase{"Prefix", "123456", "12345", false},
                    EqCase{"LastByteDiffers", "123456", "123457", false},
                    EqCase{"FirstByteDiffers", "023456", "123456", false},
                    EqCase{"DiffersAfterNul", std::string("a\0b", 3), std::string("a\0c", 3), false},
                    EqCase{"Utf8", "p\xC3\xA4ss", "p\xC3\xA4ss", true},
                    EqCase{"Utf8DiffersInContinuation", "p\xC3\xA4ss", "p\xC3\xA5ss", false},
                    EqCase{"LongDiffersAtEnd", std::string(100, 'x') + "a", std::string(100, 'x') + "b",
                           false},
                    EqCase{"LongSame", std::string(101, 'x'), std::string(101, 'x'), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
