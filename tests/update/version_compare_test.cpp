/*
 * Checks read_version, compare_versions and is_newer through tables of cases: how text becomes
 * parts, which pairs count as newer, and that the ordering is antisymmetric and agrees with
 * is_newer for every pair in a fixed list. A last test checks the one-argument is_newer against
 * APP_VERSION by raising its final part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/version_compare.h"

namespace orvane::update {
namespace {

using Parts = std::vector<VersionPart>;

TEST(VersionCompare, ReadsEachPartAsADecimalIntegerOrZero) {
  struct Case {
    const char* text;
    Parts parts;
  };
  // After whitespace is trimmed, a part that is not a whole decimal with one optional sign reads
  // as "0", so "1 2", "0x10" and "--1" all read 0. A plus sign, leading zeros and "-0" normalise,
  // and digits beyond 64 bits are kept as text.
  const std::vector<Case> cases = {
      {"0.7.3", {"0", "7", "3"}},
      {"0.7.3-beta", {"0", "7", "0"}},
      {"v1.2", {"0", "2"}},
      {"", {"0"}},
      {"12", {"12"}},
      {"1..2", {"1", "0", "2"}},
      {".", {"0", "0"}},
      {" 1 .\t2\n", {"1", "2"}},
      {"+3.-4.-0.+0", {"3", "-4", "0", "0"}},
      {"007.010", {"7", "10"}},
      {"1 2.3", {"0", "3"}},
      {"--1.+-2.+", {"0", "0", "0"}},
      {"0x10.1e3.1_0", {"0", "0", "0"}},
      {"99999999999999999999999.1", {"99999999999999999999999", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_version(c.text), c.parts) << '"' << c.text << '"';
  }
}

TEST(VersionCompare, NewerOnlyWhenStrictlyGreaterPartByPart) {
  struct Case {
    const char* remote;
    const char* current;
    bool newer;
  };
  // Parts compare numerically from the left; when every shared part is equal, the longer sequence
  // is newer, so "1.0.0" beats "1.0", while "0.7.03" equals "0.7.3".
  const std::vector<Case> cases = {
      {"0.7.10", "0.7.3", true},  // numbers, not text: "10" > "3"
      {"0.8", "0.7.3", true},
      {"0.7.3.1", "0.7.3", true},
      {"0.7.3", "0.7.3", false},
      {"1.0.0", "1.0", true},  // the shorter sequence is older
      {"1.0", "1.0.0", false},
      {"0.7.3-beta", "0.7.3", false},
      {"0.7.3", "0.7.3-beta", true},
      {"v1.2", "0.7.3", false},  // reads as 0.2
      {"", "0.7.3", false},
      {"0.7.3", "3.1.2", false},  // a 3.x client never takes a 0.x release
      {"3.1.2", "0.7.3", true},
      {"0.7.2", "0.7.3", false},
      {"0.10.0", "0.9.99", true},
      {"-1", "0", false},
      {"0", "-1", true},
      {"-1", "-2", true},
      {"-2", "-10", true},
      {"99999999999999999999999", "99999999999999999999998", true},
      {"99999999999999999999998", "99999999999999999999999", false},
      {"100000000000000000000000", "99999999999999999999999", true},
      {"18446744073709551616", "18446744073709551615", true},  // past 64 bits
      {"0.7.03", "0.7.3", false},
      {" 0.7.4 ", "0.7.3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
  }
}

// Each pair is checked in both orders: a above b must mean b below a, equality must hold both
// ways, and is_newer must follow the sign of compare_versions.
TEST(VersionCompare, OrderIsConsistent) {
  const std::vector<const char*> versions = {
      "",       "0",   "0.0", "0.0.0", "-1",    "0.7",   "0.7.3", "0.7.3.0",    "0.7.3.1",
      "0.7.10", "0.8", "1",   "1.0",   "1.0.0", "3.1.2", "v1.2",  "0.7.3-beta", "99999999999999999999999",
  };
  for (const char* a : versions) {
    EXPECT_EQ(compare_versions(read_version(a), read_version(a)), 0) << a;
    EXPECT_FALSE(is_newer(a, a)) << a;
    for (const char* b : versions) {
      const int ab = compare_versions(read_version(a), read_version(b));
      const int ba = compare_versions(read_version(b), read_version(a));
      EXPECT_EQ(ab > 0, ba < 0) << a << " vs " << b;
      EXPECT_EQ(ab == 0, ba == 0) << a << " vs " << b;
      EXPECT_EQ(is_newer(a, b), ab > 0) << a << " vs " << b;
    }
  }
}

TEST(VersionCompare, DefaultsToTheApplicationVersion) {
  EXPECT_FALSE(is_newer(APP_VERSION));
  const Parts own = read_version(APP_VERSION);
  Parts next = own;
  // Adds one to the last part of the own version, so 0.7.3 would become 0.7.4, then rejoins the
  // parts with dots.
  next.back() = std::to_string(std::stoll(next.back()) + 1);
  std::string text;
  for (const auto& p : next)
    text += (text.empty() ? "" : ".") + p;
  EXPECT_TRUE(is_newer(text)) << text << " vs " << APP_VERSION;
  // is_newer is false for equal versions too, so this holds for any APP_VERSION that reads at or
  // above 0.0.0.
  EXPECT_FALSE(is_newer("0.0.0")) << APP_VERSION;
}

}  // namespace
}  // namespace orvane::update
