/*
 * Parses client addresses and ranges with Boost.Asio and derives the keys and client identities
 * that the limits use. read_address is the only parser here. wide puts every address into one
 * 16-byte form, so Cidr compares IPv4 and IPv6 with the same bit loop. forwarded_client parses
 * each entry of a forwarded header, then walks the entries from the right and skips any that
 * inside_any finds in a trusted range.
 */
#include "server/address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace orvane::server {

namespace ip = boost::asio::ip;

namespace {

// A header with 16 entries is accepted; a 17th entry makes forwarded_client return nullopt rather
// than a truncated list.
constexpr std::size_t MAX_FORWARDED_ENTRIES = 16;

std::optional<ip::address> read_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  return address;
}

// The 16-byte form: IPv6 as is, IPv4 as IPv4-mapped.
std::array<std::uint8_t, 16> wide(const ip::address& address) {
  if (address.is_v4()) {
    return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

// Only spaces and tabs are stripped; any other whitespace stays and makes the entry unparsable.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string source_key(const std::string& text) {
  const auto address = read_address(text);
  if (!address) {
    return text;
  }
  if (address->is_v4()) {
    return address->to_string();
  }
  const auto v6 = address->to_v6();
  if (v6.is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
  // With no slash, substr(0, npos) is the whole text and the prefix stays at the full width.
  const auto slash = text.find('/');
  const auto address = read_address(text.substr(0, slash));
  if (!address) {
    return std::nullopt;
  }
  const unsigned width = address->is_v4() ? 32 : 128;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || prefix > width) {
      return std::nullopt;
    }
  }
  Cidr cidr;
  cidr.bytes_ = wide(*address);
  cidr.prefix_ = prefix + (128 - width);
  for (unsigned bit = cidr.prefix_; bit < 128; ++bit) {
    if ((cidr.bytes_[bit / 8] >> (7 - bit % 8)) & 1U) {
      return std::nullopt;  // host bits set: probably not what was meant
    }
  }
  return cidr;
}

bool Cidr::contains(const std::string& text) const {
  const auto address = read_address(text);
  if (!address) {
    return false;
  }
  const auto bytes = wide(*address);
  for (unsigned bit = 0; bit < prefix_; ++bit) {
    const unsigned shift = 7 - bit % 8;
    if (((bytes[bit / 8] >> shift) & 1U) != ((bytes_[bit / 8] >> shift) & 1U)) {
      return false;
    }
  }
  return true;
}

bool inside_any(const std::vector<Cidr>& ranges, const std::string& ip) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Cidr& range) { return range.contains(ip); });
}

std::optional<std::string> forwarded_client(std::string_view header, const std::vector<Cidr>& trusted) {
  std::vector<std::string> entries;
  while (true) {
    const auto comma = header.find(',');
    const auto entry = trim(header.substr(0, comma));
    const auto address = read_address(entry);
    // One unparsable entry, such as the empty entry in "a,,b", voids the whole header; it is not
    // skipped.
    if (!address || entries.size() == MAX_FORWARDED_ENTRIES) {
      return std::nullopt;
    }
    entries.push_back(address->to_string());
    if (comma == std::string_view::npos) {
      break;
    }
    header.remove_prefix(comma + 1);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!inside_any(trusted, *it)) {
      return *it;
    }
  }
  return entries.front();
}

}  // namespace orvane::server
