// A test source as it would be written forgetting the rule: its helper and
// case sit in a plain anonymous namespace, where a batch mate's of the same
// name would clash with them.

#include <gtest/gtest.h>

namespace quillet {
namespace {

int answer() { return 42; }

TEST(Forgotten, Answers) { EXPECT_EQ(answer(), 42); }

}  // namespace
}  // namespace quillet
