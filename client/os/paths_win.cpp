// The process environment on Windows; there is no user database to ask.
#include "client/os/paths.h"

#include <cstdlib>

namespace orvane {

namespace {

std::string current_home() {
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') {
    return profile;
  }
  return {};
}

}  // namespace

PathEnvironment system_path_environment() {
  PathEnvironment environment;
  environment.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  environment.current_home = current_home;
  return environment;
}

}  // namespace orvane
