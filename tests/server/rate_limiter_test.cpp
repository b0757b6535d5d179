#include <gtest/gtest.h>

#include "server/rate_limiter.h"

namespace orvane::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, LimitsEachKeyWithinItsWindow) {
  RateLimiter limiter(2, 10s);
  const auto t = Clock::time_point() + 100s;
  EXPECT_TRUE(limiter.allow("a", t));
  EXPECT_TRUE(limiter.allow("a", t + 1s));
  EXPECT_FALSE(limiter.allow("a", t + 2s));
  EXPECT_TRUE(limiter.allow("b", t + 2s));   // keys are independent
  EXPECT_TRUE(limiter.allow("a", t + 10s));  // a new window
  EXPECT_TRUE(limiter.allow("a", t + 11s));
  EXPECT_FALSE(limiter.allow("a", t + 12s));
  // Keys whose window passed are forgotten.
  limiter.allow("c", t + 40s);
  EXPECT_EQ(limiter.tracked(), 1U);
}

TEST(RateLimiterTest, FailureBudgetsCountOnlyWhatTheyAreTold) {
  RateLimiter budget(2, 10s);
  const auto t = Clock::time_point() + 100s;
  EXPECT_FALSE(budget.exhausted("a", t));
  EXPECT_FALSE(budget.exhausted("a", t));  // asking counts nothing
  budget.count("a", t);
  EXPECT_FALSE(budget.exhausted("a", t + 1s));
  budget.count("a", t + 1s);
  EXPECT_TRUE(budget.exhausted("a", t + 2s));
  EXPECT_FALSE(budget.exhausted("b", t + 2s));
  EXPECT_FALSE(budget.exhausted("a", t + 10s));  // the window passed
}

TEST(RateLimiterTest, TableStaysBoundedAndRefusesNewKeysWhileFull) {
  RateLimiter limiter(5, 10s, 3);
  const auto t = Clock::time_point() + 100s;
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_TRUE(limiter.allow(key, t));
  }
  EXPECT_FALSE(limiter.allow("d", t + 1s));  // no room for a fourth key
  EXPECT_TRUE(limiter.exhausted("d", t + 1s));
  EXPECT_TRUE(limiter.allow("a", t + 1s));  // known keys go on
  EXPECT_EQ(limiter.tracked(), 3U);
  EXPECT_TRUE(limiter.allow("d", t + 11s));  // old windows make room
  EXPECT_LE(limiter.tracked(), 3U);
}

}  // namespace
}  // namespace orvane::server
