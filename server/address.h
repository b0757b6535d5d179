#pragma once

// Source addresses as the limits see them: an IPv4 address counts alone, an IPv6 address by its
// /64 (one subscriber gets a whole /64 and may rotate freely inside it). And the proxies allowed
// to name the client's address in a forwarded header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

// The key under which limits count `ip` ("1.2.3.4", "2001:db8:1:2::/64"); IPv4-mapped IPv6
// counts as IPv4. Text that is no address is its own key.
std::string source_key(const std::string& ip);

// An address range; IPv4 ranges also match IPv4-mapped IPv6 addresses.
class Cidr {
 public:
  // "10.0.0.0/8", "::1/128", a bare address (a single host); nullopt when malformed or host
  // bits are set.
  static std::optional<Cidr> parse(std::string_view text);
  [[nodiscard]] bool contains(const std::string& ip) const;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  unsigned prefix_ = 0;  // in bits of the 16-byte (v6 or v4-mapped) form
};

bool inside_any(const std::vector<Cidr>& ranges, const std::string& ip);

// The client behind a chain of proxies, read from an X-Forwarded-For value: the rightmost entry
// that is not itself a trusted proxy (the leftmost when all are). nullopt when an entry is no
// address or the list is empty or too long.
std::optional<std::string> forwarded_client(std::string_view header, const std::vector<Cidr>& trusted);

}  // namespace orvane::server
