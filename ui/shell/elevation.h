#pragma once

// Handing the launch over to an elevated copy: pkexec on Linux; on Windows the installer's
// scheduler task (no consent prompt), else the "runas" verb. Built from small pure pieces so
// the command lines and the task check are tested without elevating anything.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/os/command_runner.h"
#include "client/os/paths.h"

namespace orvane::shell {

inline constexpr const char* TASK_NAME = "Orvane";
inline constexpr std::chrono::seconds SCHEDULER_TIMEOUT{10};
// Variables the root copy needs to reach the user's desktop session, passed through pkexec
// (which clears the environment) in this order.
inline constexpr std::array<const char*, 4> SESSION_VARIABLES = {
    "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The executable a re-launch starts: APPIMAGE when set, else the absolute form of argv[0].
std::filesystem::path relaunch_target(const EnvLookup& env, const std::vector<std::string>& argv);

// "pkexec env ORVANE_REAL_HOME=<home> [DISPLAY=...] ... <target> <argv[1..]>".
Command pkexec_command(const EnvLookup& env, const std::filesystem::path& real_home,
                       const std::filesystem::path& target, const std::vector<std::string>& argv);

// Starts a command without waiting, in a new session, with the standard streams on the null
// device; false when it could not be started.
using DetachedStarter = std::function<bool(const Command&)>;
DetachedStarter system_detached_starter();

struct ElevationContext {
  bool development = false;  // a run from the build tree never elevates
  bool elevated = false;     // root / administrator already
  EnvLookup env;
  std::filesystem::path real_home;
  std::vector<std::string> argv;
};

// The Linux hand-over: false for a development or elevated run, or when pkexec cannot be
// started; true once it was started (this process then ends).
bool linux_pkexec_reexec(const ElevationContext& context, const DetachedStarter& start);

// The text of the first Command element of a scheduler task's XML (as "schtasks /query /xml"
// prints it: UTF-16 with a byte-order mark, or UTF-8), trimmed and unquoted; "" when none.
std::string task_command_from_xml(const std::string& raw);

// Whether two executable paths name different files, compared the way Windows compares paths
// (absolute, case-insensitive, either separator).
bool windows_paths_differ(const std::string& a, const std::string& b);

// True only when the task could be read and starts an executable other than `exe`.
bool task_points_elsewhere(CommandRunner& runner, const std::string& exe);

// Whether the process runs elevated (effective uid 0; IsUserAnAdmin). A check that cannot be
// made counts as elevated.
bool is_admin();

// Whether this is a development build (the default) rather than a packaged one
// (-DORVANE_PACKAGED=ON). A development run never elevates.
bool is_development_build();

// Windows: start `exe` through the shell's "runas" verb (the consent prompt); true when the
// elevated process was started. Elsewhere always false.
bool run_as_admin(const std::filesystem::path& exe);

// The whole hand-over: false for a development or elevated run; on Linux the pkexec re-launch;
// on Windows the scheduler task (unless it points elsewhere), else the consent prompt.
bool bootstrap_elevation(const ElevationContext& context, CommandRunner& runner,
                         const DetachedStarter& start);

}  // namespace orvane::shell
