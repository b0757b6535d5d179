#include <gtest/gtest.h>

#include "server/invite_page.h"

namespace orvane::server {
namespace {

TEST(InvitePage, OnlyForValidCodesAndEscaped) {
  const auto page = invite_page("K2M9PQ");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("href=\"orvane://join/K2M9PQ\""), std::string::npos);
  for (const char* bad : {"ABC123", "k2m9pq", "K2M9P", "K2M9PQ7", "<b>ABC", "K2M-9PQ", ""}) {
    EXPECT_FALSE(invite_page(bad)) << bad;
  }
  EXPECT_EQ(html_escape(R"(<a href="x">'&')"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;");
}

}  // namespace
}  // namespace orvane::server
