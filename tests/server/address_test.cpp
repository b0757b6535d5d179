/*
 * Table-driven checks of three address helpers. The source_key cases keep an IPv4 address as it
 * is, including one written as an IPv4-mapped IPv6 address, and reduce an IPv6 address to its /64
 * prefix. The Cidr cases cover parsing single hosts and prefixes, matching across address
 * families, and refusing malformed ranges. The forwarded_client cases pick the client out of a
 * forwarded-for header given trusted proxy ranges. Each row streams its input on failure so the
 * failing case can be identified.
 */
#include "server/address.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

TEST(SourceKey, Ipv4AloneIpv6ByItsSlash64) {
  const struct {
    const char* ip;
    const char* key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},  // mapped counts as IPv4
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_key(c.ip), c.key) << c.ip;
  }
}

TEST(CidrTest, ParsesRangesAndMatchesAddresses) {
  const struct {
    const char* range;
    const char* ip;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "127.0.0.1", false},
      {"192.168.0.0/16", "garbage", false},
  };
  for (const auto& c : cases) {
    const auto cidr = Cidr::parse(c.range);
    // ASSERT returns from the test on a parse failure, so cidr is never dereferenced when empty.
    ASSERT_TRUE(cidr) << c.range;
    EXPECT_EQ(cidr->contains(c.ip), c.inside) << c.range << " " << c.ip;
  }
  // These are refused: an empty string, a prefix wider than the family allows (33 for IPv4, 129
  // for IPv6), host bits set below the prefix, a missing or non-numeric prefix, and a host name
  // instead of an address.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.1/8", "10.0.0.0/", "10.0.0.0/x", "host/8", "::1/129"}) {
    EXPECT_FALSE(Cidr::parse(bad)) << bad;
  }
}

TEST(ForwardedClient, RightmostUntrustedEntry) {
  // Both a /8 range and a bare host work as trusted entries. The cases expect the header to be
  // read from the right, skipping trusted hops.
  const std::vector<Cidr> trusted = {*Cidr::parse("10.0.0.0/8"), *Cidr::parse("127.0.0.1")};
  const struct {
    const char* header;
    std::optional<std::string> client;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {" 203.0.113.7 ", "203.0.113.7"},
      // What the client claimed sits to the left of what our proxies saw: only the latter counts.
      {"1.1.1.1, 203.0.113.7", "203.0.113.7"},
      {"1.1.1.1, 203.0.113.7, 10.0.0.5", "203.0.113.7"},
      {"2001:db8::5", "2001:db8::5"},
      {"10.0.0.9, 127.0.0.1", "10.0.0.9"},  // all trusted: the first
      {"", std::nullopt},
      {"203.0.113.7, junk", std::nullopt},
      {"203.0.113.7,,10.0.0.1", std::nullopt},
      {"1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1,1.1."
       "1.1,"
       "1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1",
       std::nullopt},  // longer than any sane chain
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded_client(c.header, trusted), c.client) << c.header;
  }
}

}  // namespace
}  // namespace orvane::server
