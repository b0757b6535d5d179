#pragma once

// Version texts, read by two rules. The update check reads whatever a manifest carries and never
// fails (is_newer); the server checks a client's version against a configured minimum and
// refuses what it cannot read (below_minimum). They answer differently on purpose for
// malformed texts and for missing trailing parts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One dot-separated part of a version as a canonical decimal text: no leading zeros, "0" for
// zero, "-" only before a non-zero magnitude. Text keeps any number of digits comparable, so a
// part too long for a machine integer still orders correctly.
using VersionPart = std::string;

// Lenient: splits at every "." and reads each part as a decimal integer (surrounding blanks and
// one leading sign allowed); a part that is not such an integer reads as 0. "" is one part, 0.
std::vector<VersionPart> read_version(std::string_view text);

// <0, 0 or >0 as `a` is older than, equal to or newer than `b`. Part by part from the left; when
// one is a prefix of the other, the shorter is older.
int compare_versions(const std::vector<VersionPart>& a, const std::vector<VersionPart>& b);

// The update check: true only when `remote_version` is strictly newer than `current`, both read
// leniently.
bool is_newer(std::string_view remote_version, std::string_view current);

// Strict: "0.7.3" → {0, 7, 3}; nullopt unless the text is dot-separated decimal numbers of at
// most nine digits each.
std::optional<std::vector<unsigned long>> parse_strict_version(std::string_view text);

// The server's admission check: true when `version` is below `minimum`, compared numerically
// part by part (missing parts count as 0). A version that cannot be read strictly counts as
// below any minimum; an empty or unreadable minimum accepts everything.
bool below_minimum(std::string_view version, std::string_view minimum);

}  // namespace orvane
