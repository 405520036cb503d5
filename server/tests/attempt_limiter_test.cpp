#include <gtest/gtest.h>

#include <chrono>

#include "server/attempt_limiter.hpp"

namespace quillet::server {
namespace {

using namespace std::chrono_literals;

class AttemptLimiterTest : public testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  AttemptLimiter limiter_{3, 60s, [this] { return now_; }};

  void fail(std::string_view key, int times) {
    for (int i = 0; i < times; ++i) limiter_.record_failure(key);
  }
};

TEST_F(AttemptLimiterTest, BlocksOnlyOnceMoreThanTheAllowanceFailed) {
  fail("a", 3);
  EXPECT_FALSE(limiter_.blocked("a"));
  fail("a", 1);
  EXPECT_TRUE(limiter_.blocked("a"));
  // Keys are independent.
  EXPECT_FALSE(limiter_.blocked("b"));
  EXPECT_FALSE(limiter_.blocked(""));
}

TEST_F(AttemptLimiterTest, WindowSlidesWithTheClock) {
  struct Step {
    std::chrono::seconds advance;
    int failures;
    bool blocked_after;
  };
  // Failures at t=0 (two), t=30 and t=45 make four within 60 s.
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
    fail("share", step.failures);
    EXPECT_EQ(limiter_.blocked("share"), step.blocked_after) << "step " << index;
    ++index;
  }
}

}  // namespace
}  // namespace quillet::server
