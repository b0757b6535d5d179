#pragma once

// Files of the data directory. An elevated copy (root after pkexec) writes into the real user's
// directory: it never follows a link planted there and leaves what it creates owned by the
// real user, so that a later unelevated run can still read and replace it.

#include <filesystem>
#include <optional>
#include <string>

#include "client/os/paths.h"

namespace orvane::shell {

// The user id that should own the data directory's files: PKEXEC_UID, else SUDO_UID, when the
// process runs as root; none otherwise (files stay the process's own).
std::optional<unsigned long> real_user_uid(const EnvLookup& env);

// Creates the data directory (with missing parents) and hands a directory it created to the
// real user. Returns false with `error` filled when it cannot.
bool ensure_data_dir(const std::filesystem::path& dir, std::string& error);

// Replaces `path` with `content` (owner-only, never through a link at `path`) and gives the
// result to the real user. Throws std::runtime_error on failure; `path` is then unchanged.
void write_user_file(const std::filesystem::path& path, const std::string& content);

// The content of a regular file of at most `limit` bytes, read without following a link at
// `path`; none when it is missing, a link, not a regular file, larger, or unreadable.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 4096);

}  // namespace orvane::shell
