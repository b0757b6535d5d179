#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// `bytes` as valid UTF-8: every byte that does not start a well-formed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

// `text` without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view text);

// The lines of `text`, split at "\n", "\r\n" or "\r"; a final line break ends the last line
// instead of starting an empty one.
std::vector<std::string> split_lines(std::string_view text);

// A path as UTF-8 text, whatever the platform's native encoding.
std::string path_utf8(const std::filesystem::path& path);

}  // namespace orvane
