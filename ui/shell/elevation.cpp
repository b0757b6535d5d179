/*
 * Decides how to restart the program elevated and builds the commands for it. relaunch_target
 * picks the executable, and pkexec_command builds the Linux command line. On Windows,
 * task_command_from_xml and windows_paths_differ let task_points_elsewhere compare the scheduler
 * task's executable with our own. bootstrap_elevation chains these: pkexec on Linux; on Windows
 * the task when it is usable, otherwise run_as_admin.
 */
#include "ui/shell/elevation.h"

#include <algorithm>
#include <cctype>

#include <QString>

#include "update/install.h"
#include "update/release_platform.h"

namespace orvane::shell {

std::filesystem::path relaunch_target(const EnvLookup& env, const std::vector<std::string>& argv) {
  // A set, non-empty APPIMAGE takes precedence over argv[0]; an empty value is treated as unset.
  if (auto appimage = env("APPIMAGE"); appimage && !appimage->empty()) {
    return *appimage;
  }
  if (argv.empty()) {
    return {};
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(argv.front(), ec);
  // If the absolute path cannot be formed, argv[0] is returned as written rather than an empty
  // path.
  return ec ? std::filesystem::path(argv.front()) : absolute;
}

Command pkexec_command(const EnvLookup& env, const std::filesystem::path& real_home,
                       const std::filesystem::path& target, const std::vector<std::string>& argv) {
  // pkexec clears the environment, so env re-adds the real home and each non-empty session
  // variable, in SESSION_VARIABLES order.
  Command command{"pkexec", {"env", "ORVANE_REAL_HOME=" + real_home.string()}};
  for (const char* name : SESSION_VARIABLES) {
    if (auto value = env(name); value && !value->empty()) {
      command.args.push_back(std::string(name) + "=" + *value);
    }
  }
  command.args.push_back(target.string());
  // argv[0] is replaced by the target; only the remaining arguments are passed on unchanged.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    command.args.push_back(argv[i]);
  }
  return command;
}

bool linux_pkexec_reexec(const ElevationContext& context, const DetachedStarter& start) {
  if (context.development || context.elevated) {
    return false;
  }
  const auto target = relaunch_target(context.env, context.argv);
  return start(pkexec_command(context.env, context.real_home, target, context.argv));
}

std::string task_command_from_xml(const std::string& raw) {
  QString text;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  // FF FE is the little-endian UTF-16 byte-order mark. The bytes after it are read directly as
  // UTF-16 units, and an odd trailing byte is dropped by the division.
  if (raw.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    text = QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data() + 2),
                              static_cast<qsizetype>((raw.size() - 2) / 2));
  } else if (raw.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    // Big-endian: swap into host order first.
    std::u16string units;
    // Each pair is combined high byte first, so FE FF input yields the same text; an odd final
    // byte is skipped.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
      units.push_back(static_cast<char16_t>((byte(i) << 8) | byte(i + 1)));
    }
    text = QString::fromStdU16String(units);
  } else {
    text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
  }
  const qsizetype open = text.indexOf(QStringLiteral("<Command>"));
  if (open < 0) {
    return {};
  }
  // Nine is the length of "<Command>", so start points at the first character of the element's
  // text.
  const qsizetype start = open + 9;
  const qsizetype close = text.indexOf(QStringLiteral("</Command>"), start);
  if (close < 0) {
    return {};
  }
  QString command = text.mid(start, close - start).trimmed();
  // Every leading and every trailing quote is stripped, so a doubly quoted path ends up bare.
  while (command.startsWith(QLatin1Char('"'))) {
    command.remove(0, 1);
  }
  while (command.endsWith(QLatin1Char('"'))) {
    command.chop(1);
  }
  return command.trimmed().toStdString();
}

namespace {

std::string windows_path_key(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Collapse "\.\" and repeated separators; ".." is left as written (a task holds none).
  std::string out;
  for (char c : path) {
    if (c == '\\' && !out.empty() && out.back() == '\\') {
      continue;
    }
    out.push_back(c);
  }
  // Runs after repeated separators are collapsed. For example, "c:\a\.\b" becomes "c:\a\b";
  // erasing two characters leaves the following separator in place.
  for (std::size_t at; (at = out.find("\\.\\")) != std::string::npos;) {
    out.erase(at, 2);
  }
  return out;
}

}  // namespace

bool windows_paths_differ(const std::string& a, const std::string& b) {
  return windows_path_key(a) != windows_path_key(b);
}

bool task_points_elsewhere(CommandRunner& runner, const std::string& exe) {
  try {
    const CommandResult result =
        runner.run("schtasks", {"/query", "/tn", TASK_NAME, "/xml"}, SCHEDULER_TIMEOUT);
    // Every failure reads as "not elsewhere", so bootstrap_elevation still tries the task before
    // falling back to the consent prompt.
    if (!result.started || result.timed_out || result.exit_code != 0) {
      return false;
    }
    const std::string command = task_command_from_xml(result.out);
    if (command.empty()) {
      return false;
    }
    return windows_paths_differ(command, exe);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_development_build() {
#ifdef ORVANE_PACKAGED
  return false;
#else
  return true;
#endif
}

bool bootstrap_elevation(const ElevationContext& context, CommandRunner& runner,
                         const DetachedStarter& start) {
  if (context.development || context.elevated) {
    return false;
  }
  if (update::this_platform() == update::ReleasePlatform::LINUX) {
    return linux_pkexec_reexec(context, start);
  }
  const auto exe = relaunch_target(context.env, context.argv);
  // The task is started when it could not be read, has no command, or names this executable. Only
  // a task known to point elsewhere is skipped.
  if (!task_points_elsewhere(runner, exe.string())) {
    const CommandResult result = runner.run("schtasks", {"/run", "/tn", TASK_NAME}, SCHEDULER_TIMEOUT);
    if (result.started && !result.timed_out && result.exit_code == 0) {
      return true;
    }
  }
  // Reached when the task is skipped or its run did not start, time out, or exit with 0.
  return run_as_admin(exe);
}

}  // namespace orvane::shell

namespace orvane::shell {

DetachedStarter system_detached_starter() {
  return [start = update::system_starter()](const Command& command) {
    // The starter's third argument is passed empty.
    return start(command.program, command.args, {});
  };
}

}  // namespace orvane::shell
