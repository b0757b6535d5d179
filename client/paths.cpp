/*
 * Finds the home of the user the program acts for, and the profile directory under it, reading
 * everything through a PathEnvironment's callbacks; the overloads without one use
 * system_path_environment. real_user_home tries ORVANE_REAL_HOME, then the home of the uid in
 * PKEXEC_UID or SUDO_UID, then the current home. profile_dir prefers APPDATA/Orvane over
 * home/.orvane.
 */
#include "client/paths.h"

#include <cstdlib>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace orvane {

namespace {

std::optional<std::string> non_empty(const PathEnvironment& environment, const std::string& name) {
  auto value = environment.env(name);
  if (value && !value->empty()) {
    return value;
  }
  return std::nullopt;
}

// Only digits are accepted because stoul would also take leading blanks and a sign, so "-1" and "
// 5" are refused; a number too large for unsigned long throws out_of_range.
std::optional<unsigned long> parse_uid(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  try {
    return std::stoul(text);
  } catch (const std::exception&) {
    return std::nullopt;  // too large to be an id
  }
}

#if !defined(_WIN32)
std::optional<std::string> passwd_home(unsigned long uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1); 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is reported as success with found left null, so both cases are checked.
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}
#endif

std::string platform_current_home() {
#if defined(_WIN32)
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
    return profile;
  }
  return {};
#else
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  return passwd_home(getuid()).value_or(std::string{});
#endif
}

}  // namespace

PathEnvironment system_path_environment() {
  PathEnvironment environment;
  environment.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
#if !defined(_WIN32)
  // Left unset on Windows, so real_user_home skips the uid variables there.
  environment.home_of_uid = passwd_home;
#endif
  environment.current_home = platform_current_home;
  return environment;
}

std::filesystem::path real_user_home(const PathEnvironment& environment) {
  if (auto home = non_empty(environment, "ORVANE_REAL_HOME")) {
    return *home;
  }
  if (environment.home_of_uid) {
    // Example: with only SUDO_UID=1000 set and uid 1000 in the user database, that user's home is
    // returned; a variable that is unreadable or names no user moves on to the next.
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
      auto value = non_empty(environment, variable);
      if (!value) {
        continue;
      }
      auto uid = parse_uid(*value);
      if (!uid) {
        continue;
      }
      if (auto home = environment.home_of_uid(*uid)) {
        return *home;
      }
    }
  }
  return environment.current_home();
}

std::filesystem::path real_user_home() {
  return real_user_home(system_path_environment());
}

std::filesystem::path profile_dir(const PathEnvironment& environment) {
  if (auto appdata = non_empty(environment, "APPDATA")) {
    return std::filesystem::path(*appdata) / "Orvane";
  }
  return real_user_home(environment) / ".orvane";
}

std::filesystem::path profile_dir() {
  return profile_dir(system_path_environment());
}

}  // namespace orvane
