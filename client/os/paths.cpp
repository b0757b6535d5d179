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

}  // namespace

std::filesystem::path real_user_home(const PathEnvironment& environment) {
  if (auto home = non_empty(environment, "ORVANE_REAL_HOME")) {
    return *home;
  }
  if (environment.home_of_uid) {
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
