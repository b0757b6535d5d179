#pragma once

// One copy per user: a lock file in the data directory decides (a file is seen alike by copies
// of every privilege level), and a local socket lets a second launch raise the running window.

#include <QLockFile>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/os/paths.h"
#include "ui/shell/invites.h"
#include "ui/shell/os_hooks.h"
#include "update/install.h"

namespace orvane::shell {

inline constexpr const char* LOCK_FILE = "instance.lock";
inline constexpr std::chrono::milliseconds LOCK_WAIT{100};
inline constexpr std::chrono::milliseconds ACTIVATION_WAIT{500};

// A copy restarted after an update (update::RESTART_MARK) waits this long for the lock that
// the closing copy still holds.
inline constexpr std::chrono::milliseconds RESTART_LOCK_WAIT{30000};

// LOCK_WAIT, or RESTART_LOCK_WAIT when the environment carries the restart mark.
std::chrono::milliseconds lock_wait(const EnvLookup& env);

// The held lock; null when another copy holds it. When the data directory or the lock cannot
// be made, "[single] lock: ..." is logged and an unlocked lock on the null device comes back:
// start-up goes on without the guard rather than not at all.
std::unique_ptr<QLockFile> acquire_single_lock(const std::filesystem::path& data_dir,
                                               std::chrono::milliseconds wait, const LogLine& log);

// The running copy's local socket for the data directory `data_dir`. On POSIX the socket lives
// in the data directory itself (named SINGLE_KEY), so copies of other people, or of the same
// person with another data directory, neither answer nor remove each other's; the plain name
// when that path is too long for a socket. Windows: SINGLE_KEY.
QString single_key(const std::filesystem::path& data_dir);

// Connects to the running copy's local socket (the connection itself is the request to show
// its window) and disconnects at once. Every failure is ignored; true when it connected.
bool activate_existing(const QString& key, std::chrono::milliseconds wait = ACTIVATION_WAIT);

}  // namespace orvane::shell
