#pragma once

// The POSIX user database, for the *_posix.cpp files and their tests.

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "client/os/user_file.h"

namespace orvane {

struct UserRecord {
  std::string home;
  gid_t gid = 0;  // the user's primary group
};

// getpwuid_r's shape, so a test can hand in a reader that asks for more room.
using PasswdReader = std::function<int(uid_t, passwd*, char*, std::size_t, passwd**)>;

// The user database's record for `uid`; none when there is no such user or the database fails.
// The buffer starts at `first_size` (0: what sysconf suggests) and grows for as long as the
// reader answers ERANGE, so a large entry is read instead of taken for a missing one.
std::optional<UserRecord> lookup_user(unsigned long uid, const PasswdReader& read = ::getpwuid_r,
                                      std::size_t first_size = 0);

// Hands the file behind `fd` to `owner` (and the owner's primary group). Best effort: an owner
// this process may not give files to keeps the file usable for the process itself.
void hand_over(int fd, const FileOwner& owner);

}  // namespace orvane
