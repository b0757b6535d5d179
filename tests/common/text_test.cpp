/*
 * Tests valid_utf8, split_lines and trim: valid_utf8 keeps well-formed text and replaces each byte
 * of a malformed sequence, while split_lines accepts any line break.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace orvane {
namespace {

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEachBadByte) {
  // R is the replacement sequence, and each bad input byte yields one copy of it, so a three-byte
  // surrogate gives R three times.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // The last case splits the literal after \xFF so that the "b" is not read as part of the hex
  // escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"Лог: «ок» — 𝄞", "Лог: «ок» — 𝄞"},
      {"caf\xE9!", "caf" + R + "!"},        // Latin-1 byte
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xED\xA0\x80", R + R + R},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xE2\x82", R + R},                  // cut short
      {"a\xFF"
       "b",
       "a" + R + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
  }
}

// "\r\n" and a lone "\r" each count as one break. A trailing break adds no empty line, but an
// empty line between two others is kept.
TEST(SplitLines, AnyLineBreakAndNoEmptyLastLine) {
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n "), "");
}

}  // namespace
}  // namespace orvane
