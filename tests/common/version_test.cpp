#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/version.h"

namespace orvane {
namespace {

using Parts = std::vector<VersionPart>;

TEST(VersionCompare, ReadsEachPartAsADecimalIntegerOrZero) {
  struct Case {
    const char* text;
    Parts parts;
  };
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

TEST(MinimumVersion, ComparedNumericallyPartByPart) {
  struct Case {
    const char* version;
    const char* minimum;
    bool below;
  };
  const Case cases[] = {
      {"0.7.3", "0.7.3", false},  {"0.7.2", "0.7.3", true},    {"0.10.0", "0.9.9", false},
      {"0.9.10", "0.9.9", false}, {"1.0", "0.99.99", false},   {"0.7", "0.7.0", false},
      {"0.7", "0.7.1", true},     {"0.7.3.1", "0.7.3", false}, {"", "0.1.0", true},
      {"abc", "0.1.0", true},     {"0.7.x", "0.1.0", true},    {"0.0.0", "", false},
      {"garbage", "", false},     {"1..2", "0.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(below_minimum(c.version, c.minimum), c.below) << c.version << " vs " << c.minimum;
  }
}

// The update check reads anything and orders a longer version after its prefix; the server's
// minimum refuses what it cannot read and pads missing parts with 0. "Older" is is_newer with the
// arguments swapped.
TEST(VersionRules, WhereTheUpdateCheckAndTheMinimumDisagree) {
  struct Case {
    const char* version;
    const char* reference;
    bool below_minimum;
    bool older;
    bool strict_readable;
  };
  const Case cases[] = {
      // Agree on well-formed texts of equal length.
      {"0.7.2", "0.7.3", true, true, true},
      {"0.7.3", "0.7.3", false, false, true},
      {"0.10.0", "0.9.9", false, false, true},
      {"01.2", "1.2", false, false, true},  // leading zeros read as the number either way
      {"", "0.1", true, true, false},       // "" is 0 for the update check, unreadable here
      // Missing parts: 0 for the minimum, older for the update check.
      {"1.2", "1.2.0", false, true, true},
      // Texts only the update check can read.
      {"1.2.x", "1.2", true, false, false},  // "x" reads 0: 1.2.0 is after 1.2
      {"1.2.x", "1.3", true, true, false},
      {" 1.2", "1.2", true, false, false},  // blanks around a part are trimmed
      {"1.2 ", "1.2", true, false, false},
      {"+1.2", "1.2", true, false, false},  // a sign is allowed
      {"-1", "0", true, true, false},
      {"v1.2", "0.1", true, false, false},        // "v1" reads 0: 0.2 is after 0.1
      {"1..2", "1.0.2", true, false, false},      // an empty part reads 0
      {"1234567890", "1.0", true, false, false},  // ten digits: too long for the minimum
      // An unreadable minimum never refuses; the update check still orders it.
      {"0.7", "0.7.x", false, true, true},
      {"0.7", "", false, false, true},  // an empty minimum accepts everything; "" reads 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(below_minimum(c.version, c.reference), c.below_minimum) << c.version << " vs " << c.reference;
    EXPECT_EQ(is_newer(c.reference, c.version), c.older) << c.version << " vs " << c.reference;
    EXPECT_EQ(parse_strict_version(c.version).has_value(), c.strict_readable) << c.version;
  }
}

TEST(VersionRules, StrictReadingOnlyDecimalParts) {
  EXPECT_EQ(parse_strict_version("0.7.3"), (std::vector<unsigned long>{0, 7, 3}));
  EXPECT_EQ(parse_strict_version("007.999999999"), (std::vector<unsigned long>{7, 999999999}));
  for (const char* bad :
       {"", ".", "1.", ".1", "1..2", "1.2.x", " 1.2", "1.2 ", "+1", "-1", "1234567890", "1,2"}) {
    EXPECT_FALSE(parse_strict_version(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace orvane
