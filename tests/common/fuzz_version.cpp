// Fuzz target: version texts as a manifest might carry them. Checks that reading never fails
// and that the order is a consistent total order.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/version.h"

namespace {

using namespace orvane;

void check(bool condition) {
  if (!condition)
    std::abort();
}

bool canonical(const VersionPart& part) {
  std::string_view digits(part);
  if (!digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
    if (digits == "0")
      return false;
  }
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
    return false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

std::string joined(const std::vector<VersionPart>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i)
    text += (i ? "." : "") + parts[i];
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two versions: before and after the first NUL (the second is "0.7.3" when there is none).
  const auto nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? "0.7.3" : input.substr(nul + 1);

  const auto pa = read_version(a);
  const auto pb = read_version(b);
  std::size_t dots = 0;
  for (char c : a)
    dots += c == '.';
  check(pa.size() == dots + 1);
  for (const auto& part : pa)
    check(canonical(part));
  check(read_version(joined(pa)) == pa);

  check(compare_versions(pa, pa) == 0);
  const int ab = compare_versions(pa, pb);
  const int ba = compare_versions(pb, pa);
  check((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
  check(is_newer(a, b) == (ab > 0));
  check(!(is_newer(a, b) && is_newer(b, a)));
  return 0;
}
