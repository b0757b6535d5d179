#pragma once

#include <array>
#include <filesystem>

#include "ui/shell/invites.h"

namespace orvane::shell {

// Files of features that no longer exist, removed from the data directory at every start.
inline constexpr std::array<const char*, 7> STALE_FILES = {
    "history.sqlite3", "avatar.png", "profile.json", "presets.json", "endpoint.json", "n2n.log", "tap.log"};

// Deletes each STALE_FILES name that is a regular file directly in `data_dir` (nothing else:
// no patterns, no subdirectories, no directory of the same name) and logs each removal or
// failure. Never throws.
void drop_stale_files(const std::filesystem::path& data_dir, const LogLine& log);

}  // namespace orvane::shell
