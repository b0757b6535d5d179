#pragma once

#include <filesystem>
#include <string>

#include "client/os/user_file.h"

namespace orvane {

// Replaces `path` with `content` so that readers see the old or the new file, never a torn
// one, and nobody but the owner can read it at any moment: the new content goes to a
// temporary file created owner-only (0600 where the platform has such bits) beside `path`,
// then takes its place; a link at `path` is replaced, never followed. The file is handed to
// `owner` before it takes its place. Throws std::runtime_error on failure; `path` is then
// unchanged.
void write_private_file(const std::filesystem::path& path, const std::string& content,
                        const FileOwner& owner = {});

}  // namespace orvane
