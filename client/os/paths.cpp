#include "client/os/paths.h"

#include <string>

namespace orvane {

namespace {

std::optional<std::string> non_empty(const PathEnvironment& environment, const std::string& name) {
  auto value = environment.env(name);
  if (value && !value->empty()) {
    return value;
  }
  return std::nullopt;
}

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

struct UserEntry {
  unsigned long uid;
  std::string home;
};

// The first of PKEXEC_UID and SUDO_UID that names a user of the user database.
std::optional<UserEntry> elevating_user(const PathEnvironment& environment) {
  if (!environment.home_of_uid) {
    return std::nullopt;
  }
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
      return UserEntry{*uid, *home};
    }
  }
  return std::nullopt;
}

// Environment values are UTF-8 everywhere (the Windows reader converts); a plain std::string
// would go through the C runtime's code page on Windows.
std::filesystem::path utf8_path(const std::string& text) {
  return {std::u8string(text.begin(), text.end())};
}

}  // namespace

std::filesystem::path real_user_home(const PathEnvironment& environment) {
  if (auto home = non_empty(environment, "ORVANE_REAL_HOME")) {
    return utf8_path(*home);
  }
  if (auto user = elevating_user(environment)) {
    return utf8_path(user->home);
  }
  return utf8_path(environment.current_home());
}

std::optional<unsigned long> real_user_id(const PathEnvironment& environment) {
  if (auto user = elevating_user(environment)) {
    return user->uid;
  }
  return std::nullopt;
}

std::filesystem::path real_user_home() {
  return real_user_home(system_path_environment());
}

std::filesystem::path profile_dir(const PathEnvironment& environment) {
  if (auto appdata = non_empty(environment, "APPDATA")) {
    return utf8_path(*appdata) / "Orvane";
  }
  return real_user_home(environment) / ".orvane";
}

std::filesystem::path profile_dir() {
  return profile_dir(system_path_environment());
}

}  // namespace orvane
