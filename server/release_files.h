#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::server {

// The regular file that `name` (the part of the URL after "/dl/") names inside `root`, or
// nullopt. Names are plain relative paths of [A-Za-z0-9._-] segments without a leading dot, so
// "..", percent-encoding, backslashes and absolute paths never get through; a symbolic link is
// followed only when its target still lies inside `root`.
std::optional<std::filesystem::path> resolve_release_file(const std::filesystem::path& root,
                                                          std::string_view name);

// Content type by file name.
const char* release_content_type(const std::filesystem::path& file);

}  // namespace orvane::server
