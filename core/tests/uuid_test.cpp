/*
 * Checks UUID creation in two ways: with injected random words, where the whole text is known
 * beforehand, and with the ordinary random source, where only the form and the absence of repeats
 * can be checked.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/random.hpp"

namespace quillet::core {
namespace {
namespace QUILLET_SOURCE_ID {

struct UuidCase {
  const char* name;
  std::vector<std::uint32_t> words;
  std::string expected;
  friend void PrintTo(const UuidCase& c, std::ostream* os) { *os << c.name; }
};

class InjectedUuid : public testing::TestWithParam<UuidCase> {};

// The version nibble and the variant bits are forced whatever the random
// bytes were; everything else is the bytes in order.
TEST_P(InjectedUuid, SetsVersionAndVariant) {
  // Stays in scope during the call so that the UUID is built from these words. None may remain:
  // four 32-bit words are exactly the 16 bytes needed.
  ScopedRandomOverride inject(GetParam().words);
  EXPECT_EQ(new_uuid_v4(), GetParam().expected);
  EXPECT_EQ(inject.remaining(), 0u);
}

// Each word supplies its lowest byte first, so 0x03020100 reads 00010203. In the counting row byte
// 6 goes from 06 to 46 and byte 8 from 08 to 88; with all ones they become 4f and bf.
INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedUuid,
    testing::Values(UuidCase{"AllZero", {0, 0, 0, 0}, "00000000-0000-4000-8000-000000000000"},
                    UuidCase{"AllOnes",
                             {0xFFFF'FFFFu, 0xFFFF'FFFFu, 0xFFFF'FFFFu, 0xFFFF'FFFFu},
                             "ffffffff-ffff-4fff-bfff-ffffffffffff"},
                    UuidCase{"Counting",
                             {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c},
                             "00010203-0405-4607-8809-0a0b0c0d0e0f"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewUuidV4, IsHyphenatedLowerCaseVersion4) {
  // The variant fixes the top two bits of its digit at 10, which leaves 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::core
