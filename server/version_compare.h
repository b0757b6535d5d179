#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace orvane::server {

// "0.7.3" → {0, 7, 3}; nullopt unless the text is dot-separated decimal numbers.
std::optional<std::vector<unsigned long>> parse_version(std::string_view text);

// True when `version` is below `minimum`, compared numerically part by part (missing parts
// count as 0). A version that cannot be read counts as below any minimum; an empty minimum
// accepts everything.
bool below_minimum(std::string_view version, std::string_view minimum);

}  // namespace orvane::server
