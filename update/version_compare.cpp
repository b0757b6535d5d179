/*
 * Compares dotted version texts numerically. Each part is trimmed, stripped of one sign and
 * brought to a canonical digit string. Parts are then compared by sign, then by length, then digit
 * by digit, so a part of any length orders correctly without overflow.
 */
#include "update/version_compare.h"

#include <algorithm>

namespace orvane::update {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// " 007 " reads as "7"; "-0" reads as "0", losing its sign; "1a" is not all digits and reads as
// "0".
VersionPart read_part(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  bool negative = false;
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
  // Parts are canonical and never empty, so front() exists and a shorter magnitude is the smaller
  // number: "99" is below "100" by length alone.
  const bool a_neg = a.front() == '-';
  const bool b_neg = b.front() == '-';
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
  // Between two negatives the order of magnitudes flips: -5 is above -10.
  return a_neg ? -magnitude : magnitude;
}

}  // namespace

std::vector<VersionPart> read_version(std::string_view text) {
  std::vector<VersionPart> parts;
  while (true) {
    const auto dot = text.find('.');
    // substr with npos takes the rest of the text, so the last part is read too; a trailing dot
    // adds a 0 part, as "1." reads as 1 and 0.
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
  // Past an equal common prefix the longer list wins even when its extra parts are zero: "1.0" is
  // newer than "1".
  return a.size() < b.size() ? -1 : 1;
}

bool is_newer(std::string_view remote_version, std::string_view current) {
  return compare_versions(read_version(remote_version), read_version(current)) > 0;
}

}  // namespace orvane::update
