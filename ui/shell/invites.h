#pragma once

// The hand-off of invite codes between processes: a launch that cannot show the code itself
// (a second copy, or one that hands over to an elevated copy) leaves it in the data
// directory's pending-invite file; whoever reads the file deletes it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::shell {

inline constexpr const char* PENDING_INVITE = "pending-join.txt";

using LogLine = std::function<void(const std::string&)>;

// The first argument after the program path that holds an invite code, or "". Every argument
// is examined: Qt's own options may stand before the link.
std::string invite_from_argv(const std::vector<std::string>& argv);

// Writes `code` into the pending-invite file, replacing earlier content. A failure is logged
// as "[invite] не удалось отложить код: ...".
void stash_invite(const std::filesystem::path& data_dir, const std::string& code, const LogLine& log);

// Reads and deletes the pending-invite file; the code it holds, or "". The file is deleted
// whatever it held; a missing file, a link or a directory of that name gives "".
std::string take_invite(const std::filesystem::path& data_dir);

}  // namespace orvane::shell
