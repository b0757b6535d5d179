/*
 * Reads dotted decimal versions into lists of numbers and decides whether a version falls below a
 * configured minimum by comparing those lists part by part.
 */
#include "server/version_compare.h"

#include <algorithm>
#include <charconv>

namespace orvane::server {

std::optional<std::vector<unsigned long>> parse_version(std::string_view text) {
  std::vector<unsigned long> parts;
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos);
    // Each part must be 1 to 9 digits, so "1..2", ".1" and "1." are refused and every value fits
    // unsigned long, leaving from_chars nothing to fail on.
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned long value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    parts.push_back(value);
    if (dot == std::string_view::npos) {
      return parts;
    }
    pos = dot + 1;
  }
}

bool below_minimum(std::string_view version, std::string_view minimum) {
  if (minimum.empty()) {
    return false;
  }
  const auto min = parse_version(minimum);
  const auto have = parse_version(version);
  if (!min) {
    return false;  // the configuration is checked at start; never refuse on a bad setting
  }
  if (!have) {
    return true;
  }
  // The shorter list counts as zero-padded: "1.2" against "1.2.0" is equal, so not below, while
  // "1.10" against "1.9" stops at 10 > 9.
  const std::size_t n = std::max(min->size(), have->size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned long a = i < have->size() ? (*have)[i] : 0;
    const unsigned long b = i < min->size() ? (*min)[i] : 0;
    if (a != b) {
      return a < b;
    }
  }
  return false;
}

}  // namespace orvane::server
