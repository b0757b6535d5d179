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

}  // namespace
}  // namespace orvane::server
