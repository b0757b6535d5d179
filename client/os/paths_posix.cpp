// The user database and the process environment on Linux (and other POSIX systems).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "client/os/paths.h"
#include "client/os/user_database_posix.h"

namespace orvane {

namespace {

// Past this a record is not a user's but a broken database's.
constexpr std::size_t MAX_RECORD = 16U << 20U;

// Yields only the home field of the user database record, or nullopt when there is no record.
std::optional<std::string> passwd_home(unsigned long uid) {
  auto record = lookup_user(uid);
  if (!record) {
    return std::nullopt;
  }
  return record->home;
}

// A set, non-empty HOME wins; otherwise the database home of the real user id, and an empty string
// when that fails too.
std::string current_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  return passwd_home(getuid()).value_or(std::string{});
}

}  // namespace

std::optional<UserRecord> lookup_user(unsigned long uid, const PasswdReader& read, std::size_t first_size) {
  std::size_t size = first_size;
  // Zero asks the system for its suggested size; where it gives none (-1), 16384 bytes are used.
  if (size == 0) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  }
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = read(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (error == EINTR) {
      continue;
    }
    // Buffer too small: double and retry, e.g. 16384 to 32768, until MAX_RECORD is reached; after
    // that ERANGE ends as nullopt below.
    if (error == ERANGE && size < MAX_RECORD) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;
    }
    // Copied out now, because the passwd fields point into buffer, which is freed when this
    // iteration ends.
    return UserRecord{found->pw_dir, found->pw_gid};
  }
}

PathEnvironment system_path_environment() {
  PathEnvironment environment;
  // A set but empty variable comes back as an empty string, not nullopt.
  environment.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  environment.home_of_uid = passwd_home;
  environment.current_home = current_home;
  return environment;
}

}  // namespace orvane
