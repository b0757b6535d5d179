#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/core/version.h"

namespace orvane::update {

// One dot-separated part of a version as a canonical decimal text: no leading zeros, "0" for
// zero, "-" only before a non-zero magnitude. Text keeps any number of digits comparable, so a
// part too long for a machine integer still orders correctly.
using VersionPart = std::string;

// Splits at every "." and reads each part as a decimal integer (surrounding blanks and one
// leading sign allowed); a part that is not such an integer reads as 0. "" is one part, 0.
std::vector<VersionPart> read_version(std::string_view text);

// <0, 0 or >0 as `a` is older than, equal to or newer than `b`. Part by part from the left; when
// one is a prefix of the other, the shorter is older.
int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b);

// True only when `remote_version` is strictly newer than `current`.
bool is_newer(std::string_view remote_version, std::string_view current = APP_VERSION);

}  // namespace orvane::update
