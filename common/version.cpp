/*
 * Reads version texts into parts and compares them two ways. The lenient way keeps canonical
 * decimal strings so parts of any length order correctly (read_version, compare_versions,
 * is_newer). The strict way reads numbers of at most nine digits and pads missing parts with zeros
 * (parse_strict_version, below_minimum).
 */
#include "common/version.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace orvane {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

VersionPart read_part(std::string_view text) {
  text = trim(text);
  bool negative = false;
  // After trimming, one sign is dropped: "007" reads as "7", "+3" as "3", "-0" as "0", and "1a" as
  // "0".
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit))
    return "0";
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos)
    return "0";
  VersionPart part(text.substr(first));
  return negative ? "-" + part : part;
}

// Orders two canonical parts numerically.
int compare_parts(const VersionPart& a, const VersionPart& b) {
  const bool a_neg = a.front() == '-';
  const bool b_neg = b.front() == '-';
  // Any negative is below any non-negative. Without leading zeros a longer magnitude is larger,
  // and equal lengths order as text; for negatives the order flips, so -12 is below -3.
  if (a_neg != b_neg)
    return a_neg ? -1 : 1;
  const std::string_view ma = a_neg ? std::string_view(a).substr(1) : std::string_view(a);
  const std::string_view mb = b_neg ? std::string_view(b).substr(1) : std::string_view(b);
  int magnitude = 0;
  if (ma.size() != mb.size()) {
    magnitude = ma.size() < mb.size() ? -1 : 1;
  } else {
    const int c = ma.compare(mb);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a_neg ? -magnitude : magnitude;
}

}  // namespace

std::vector<VersionPart> read_version(std::string_view text) {
  std::vector<VersionPart> parts;
  while (true) {
    const auto dot = text.find('.');
    // Every dot starts a new part, so "1..2" reads as {1, 0, 2} and "1." as {1, 0}.
    parts.push_back(read_part(text.substr(0, dot)));
    if (dot == std::string_view::npos)
      break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b) {
  const auto common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int c = compare_parts(a[i], b[i]); c != 0)
      return c;
  }
  if (a.size() == b.size())
    return 0;
  // Here "1.2" is older than "1.2.0", while below_minimum treats the two as equal.
  return a.size() < b.size() ? -1 : 1;
}

bool is_newer(std::string_view remote_version, std::string_view current) {
  return compare_versions(read_version(remote_version), read_version(current)) > 0;
}

std::optional<std::vector<unsigned long>> parse_strict_version(std::string_view text) {
  std::vector<unsigned long> parts;
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? text.npos : dot - pos);
    // Nine digits keep a part at most 999999999, within any unsigned long, so from_chars cannot
    // overflow; empty parts make "1..2" and "1." fail.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), is_digit)) {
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
  const auto min = parse_strict_version(minimum);
  const auto have = parse_strict_version(version);
  if (!min) {
    return false;  // the configuration is checked at start; never refuse on a bad setting
  }
  if (!have) {
    return true;
  }
  // Missing parts count as 0, so "1.2" meets a minimum of "1.2.0", and "1.10" is not below "1.9"
  // because 10 > 9.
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

}  // namespace orvane
