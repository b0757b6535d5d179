#pragma once

// The per-OS half of the install step (install_posix.cpp, install_win.cpp): plain C++, no JSON
// and no Qt, so the Windows file is syntax-checked on its own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::update {

// The private update directory "orvane-update-{uid}" inside `temp_root`: created owner-only when
// missing; refused (none, `error` filled) when it is a link, not a directory, not owned by this
// process's user, or open to others.
std::optional<std::filesystem::path> private_update_dir(const std::filesystem::path& temp_root,
                                                        std::string& error);

// Creates `path` afresh for writing: an existing file or link of that name is removed first and
// the new file is made exclusively (never through a link). False with `error` on failure.
bool create_fresh_file(const std::filesystem::path& path, std::string& error);

// Starts a program in a new session without waiting; extra environment on top of ours.
using Starter = std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env)>;
Starter system_starter();

}  // namespace orvane::update
