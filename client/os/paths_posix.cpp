// The user database and the process environment on Linux (and other POSIX systems).
#include "client/os/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvane {

namespace {

std::optional<std::string> passwd_home(unsigned long uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::string current_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  return passwd_home(getuid()).value_or(std::string{});
}

}  // namespace

PathEnvironment system_path_environment() {
  PathEnvironment environment;
  environment.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  environment.home_of_uid = passwd_home;
  environment.current_home = current_home;
  return environment;
}

}  // namespace orvane
