#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/attempt_limiter.hpp"

namespace quillet::server {
namespace {
namespace QUILLET_SOURCE_ID {

using namespace std::chrono_literals;

class AttemptLimiterTest : public testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  AttemptLimiter limiter_{60s, [this] { return now_; }};

  void charge(const AttemptBudget& budget, int times) {
    limiter_.hold([&](AttemptLimiter::Ledger& ledger) {
      for (int i = 0; i < times; ++i) ledger.charge(budget);
    });
  }
  bool spent(const AttemptBudget& budget) {
    return limiter_.hold([&](AttemptLimiter::Ledger& ledger) { return ledger.spent(budget); });
  }
};

TEST_F(AttemptLimiterTest, SpentOnlyOnceMoreThanTheAllowanceWasCharged) {
  charge({"a", 3}, 3);
  EXPECT_FALSE(spent({"a", 3}));
  charge({"a", 3}, 1);
  EXPECT_TRUE(spent({"a", 3}));
  // Keys are independent, each with its own allowance.
  EXPECT_FALSE(spent({"b", 3}));
  EXPECT_FALSE(spent({"", 3}));
  charge({"small", 1}, 2);
  EXPECT_TRUE(spent({"small", 1}));
  charge({"large", 10}, 4);
  EXPECT_FALSE(spent({"large", 10}));
}

TEST_F(AttemptLimiterTest, WindowSlidesWithTheClock) {
  struct Step {
    std::chrono::seconds advance;
    int charges;
    bool spent_after;
  };
  const AttemptBudget share{"share", 3};
  // Charges at t=0 (two), t=30 and t=45 make four within 60 s.
  const Step steps[] = {
      {0s, 2, false},  {30s, 1, false}, {15s, 1, true}, {14s, 0, true},  // t=59: the two from t=0 still count
      {1s, 0, false},                                                    // t=60: they left the window
      {0s, 1, false},   // t=60: three within the window again
      {29s, 1, true},   // t=89: four (30, 45, 60, 89)
      {60s, 0, false},  // t=149: all gone
  };
  int index = 0;
  for (const auto& step : steps) {
    now_ += step.advance;
    charge(share, step.charges);
    EXPECT_EQ(spent(share), step.spent_after) << "step " << index;
    ++index;
  }
}

// Many keys come and go (one per peer); those whose attempts expired are
// swept, and the live ones keep their count.
TEST_F(AttemptLimiterTest, ExpiredKeysAreSweptLiveOnesKept) {
  const AttemptBudget kept{"kept", 1};
  charge(kept, 2);
  for (int i = 0; i < 1000; ++i) {
    if (i == 500) now_ += 30s;
    const std::string key = "peer " + std::to_string(i);
    charge({key, 1}, 1);
  }
  EXPECT_TRUE(spent(kept));
  now_ += 30s;
  EXPECT_FALSE(spent(kept));
  EXPECT_FALSE(spent({"peer 0", 0}));
  EXPECT_TRUE(spent({"peer 999", 0}));
}

}  // namespace QUILLET_SOURCE_ID
}  // namespace
}  // namespace quillet::server
