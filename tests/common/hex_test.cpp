/*
 * Checks that to_hex writes each byte as two lowercase digits and gives empty text for no bytes,
 * and that sha256_hex matches the published digests for "abc" and the empty string.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/hex.h"

namespace orvane {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteAndPublishedSha256Vectors) {
  const std::array<unsigned char, 5> bytes = {0x00, 0x0F, 0xA5, 0x10, 0xFF};
  EXPECT_EQ(to_hex(bytes), "000fa510ff");
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));  // not cut at a NUL
}

}  // namespace
}  // namespace orvane
