#include <gtest/gtest.h>

#include <set>

#include "server/secrets.h"

namespace orvane::server {
namespace {

TEST(Secrets, TokensAreLongRandomAndComparedExactly) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto token = random_token(32);
    EXPECT_EQ(token.size(), 43U);  // 256 bits in base64url, unpadded
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200U);
  // Every symbol of a small alphabet turns up; nothing outside it does.
  const auto text = random_text("AB", 400);
  EXPECT_NE(text.find('A'), std::string::npos);
  EXPECT_NE(text.find('B'), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("AB"), std::string::npos);
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
}

}  // namespace
}  // namespace orvane::server
