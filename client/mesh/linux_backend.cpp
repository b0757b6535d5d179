/*
 * Linux side of the edge backend. It finds the edge under base/bin/n2n, reads the interface's
 * state from sysfs, and turns a missing or down interface into a hint for the user. Before a
 * launch it kills leftover edges of this program with pkill, using a pattern that escapes the
 * executable path and interface name so both match literally, anchored at the start of the command
 * line.
 */
#include "client/mesh/linux_backend.h"

#include <fstream>
#include <sstream>

#include "client/os/user_file.h"
#include "common/text.h"

namespace orvane {

using namespace std::chrono_literals;

LinuxBackend::LinuxBackend(std::filesystem::path base, std::filesystem::path log_dir,
                           std::shared_ptr<CommandRunner> runner, std::filesystem::path sysfs_net)
    : base_(std::move(base)),
      log_dir_(std::move(log_dir)),
      runner_(std::move(runner)),
      sysfs_net_(std::move(sysfs_net)) {}

std::filesystem::path LinuxBackend::edge_exe() const {
  return base_ / "bin" / "n2n" / "edge";
}

std::string LinuxBackend::adapter_status(const std::string& iface) {
  const auto path = sysfs_net_ / iface / "operstate";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    // A failed existence check gives UNKNOWN rather than MISSING, so a permission error is not
    // reported as an absent interface.
    return error ? adapter::UNKNOWN : adapter::MISSING;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  if (!file || !(content << file.rdbuf())) {
    return adapter::UNKNOWN;
  }
  // trim lets "up\n" compare equal to "up".
  const std::string state(trim(valid_utf8(content.str())));
  if (state == "up" || state == "unknown") {
    return adapter::UP;  // tun devices without carrier reporting read "unknown" while working
  }
  if (state == "down") {
    return adapter::DISABLED;
  }
  return adapter::UNKNOWN;
}

std::optional<std::string> LinuxBackend::adapter_hint(const std::string& iface, const std::string& status) {
  if (status == adapter::MISSING) {
    return "Не удалось создать tun-интерфейс «" + iface +
           "».\n\nn2n edge требует прав root (или CAP_NET_ADMIN). Запустите Orvane через pkexec — "
           "права запросятся автоматически.";
  }
  if (status == adapter::DISABLED) {
    return "tun-интерфейс «" + iface +
           "» не поднялся.\n\nПроверьте, что /dev/net/tun доступен и у процесса есть CAP_NET_ADMIN.";
  }
  // Any other status gives no hint, and edge_failure_reason then falls back to the log tail.
  return std::nullopt;
}

std::string extended_regex_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    // Every character of this set gets a backslash: "a.b" becomes "a\.b", and other characters
    // pass unchanged.
    if (std::string_view(R"(\.^$|?*+()[]{})").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string stray_edge_pattern(const std::filesystem::path& edge_exe, const std::string& iface) {
  // Example: /opt/o/bin/n2n/edge and Orvane give ^/opt/o/bin/n2n/edge (.* )?-d Orvane( |$), which
  // matches "... -c x -d Orvane -E" but not "-d Orvane2".
  return "^" + extended_regex_literal(path_utf8(edge_exe)) + " (.* )?-d " + extended_regex_literal(iface) +
         "( |$)";
}

std::vector<std::string> stray_edge_kill_args(const std::filesystem::path& edge_exe, const std::string& iface,
                                              std::optional<unsigned long> euid) {
  std::vector<std::string> args;
  // Without an effective user id, no -u is passed and the pattern alone selects the processes.
  if (euid) {
    args = {"-u", std::to_string(*euid)};
  }
  args.insert(args.end(), {"-f", stray_edge_pattern(edge_exe, iface)});
  return args;
}

void LinuxBackend::kill_stray_edges(const std::string& iface) {
  // Only edges of this program: our own executable, started by our user, on our interface.
  // Another program's "edge", or another user's process that merely reads alike, is left alone.
  try {
    (void)runner_->run("pkill", stray_edge_kill_args(edge_exe(), iface, effective_user_id()), 10s);
  } catch (const std::exception&) {
    // nothing to kill or no pkill: either way the launch goes on
  }
}

}  // namespace orvane
