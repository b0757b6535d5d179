#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// Reads one environment variable as UTF-8; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Home directory of a numeric user id from the user database; nullopt when there is no such
// user. An empty function means the system has no user database.
using HomeLookup = std::function<std::optional<std::string>(unsigned long uid)>;

struct PathEnvironment {
  EnvLookup env;
  HomeLookup home_of_uid;                     // empty: no user database
  std::function<std::string()> current_home;  // the running user's own home
};

// The process's real environment, user database and home.
PathEnvironment system_path_environment();

// Home of the person who started the program, also after a re-launch as root.
std::filesystem::path real_user_home(const PathEnvironment& environment);
std::filesystem::path real_user_home();

// The numeric id of the person behind an elevated run: the user that PKEXEC_UID or SUDO_UID
// names (the same choice real_user_home makes); none for an ordinary run.
std::optional<unsigned long> real_user_id(const PathEnvironment& environment);

// The per-user data directory ("%APPDATA%/Orvane" or "~/.orvane"). Never created here.
std::filesystem::path profile_dir(const PathEnvironment& environment);
std::filesystem::path profile_dir();

}  // namespace orvane
