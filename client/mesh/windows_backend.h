#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "client/mesh/edge_backend.h"
#include "client/os/command_runner.h"
#include "client/os/console_line.h"

namespace orvane {

// `text` made safe to paste between single quotes of a PowerShell script: every quote character
// PowerShell accepts as a single quote (' and the typographic ‘ ’ ‚ ‛) is doubled.
std::string powershell_quoted(const std::string& text);

// The first "IFACE=" line of the adapter setup script's output with a non-blank name, stripped.
std::optional<std::string> iface_from_setup_output(const std::string& out);

// Windows: the TAP-Windows adapter (prepared by the shipped setup script), the firewall rules and
// the network category, all through PowerShell and taskkill run by the CommandRunner. The
// program runs elevated, so both are started by their full path in the system directory: a
// bare name would be looked up in the program's own directory first.
class WindowsBackend final : public EdgeBackend {
 public:
  // Waits the given time, or less once the stop is requested.
  using Sleeper = std::function<void(std::chrono::milliseconds, std::stop_token)>;

  static constexpr int HARDEN_RUNS = 6;
  static constexpr std::chrono::seconds HARDEN_PAUSE{3};

  // `app_exe` is the running program's executable (for its firewall rule); `system_dir` the
  // system directory (System32) that PowerShell and taskkill are run from; `sleep` and
  // `console` default to real (interruptible) sleeping and standard output.
  WindowsBackend(std::filesystem::path base, std::filesystem::path log_dir,
                 std::shared_ptr<CommandRunner> runner, std::filesystem::path app_exe,
                 std::filesystem::path system_dir, Sleeper sleep = nullptr, ConsoleSink console = nullptr);

  [[nodiscard]] std::filesystem::path edge_exe() const override;
  [[nodiscard]] ProcessOptions process_options() const override { return {.no_window = true}; }
  [[nodiscard]] std::vector<std::string> extra_args() const override { return {"-x", "1"}; }
  std::string adapter_status(const std::string& iface) override;
  std::optional<std::string> adapter_hint(const std::string& iface, const std::string& status) override;
  void kill_stray_edges(const std::string& iface) override;
  std::optional<std::string> ensure_tap(const std::string& iface) override;
  void ensure_firewall_rules() override;
  void harden(const std::string& iface, std::stop_token stop) override;
  // What one hardening run executes: both overlay rules on the adapter `iface` only, then the
  // Private category for its network.
  static std::string harden_script(const std::string& iface);

  [[nodiscard]] std::filesystem::path tap_dir() const { return base_ / "bin" / "tap-windows"; }
  [[nodiscard]] std::filesystem::path tap_inf() const { return tap_dir() / "win10" / "OemVista.inf"; }
  [[nodiscard]] std::filesystem::path tap_install() const { return tap_dir() / "tapinstall.exe"; }
  [[nodiscard]] std::filesystem::path setup_script() const { return base_ / "tap_setup.ps1"; }
  [[nodiscard]] std::filesystem::path tap_log() const { return log_dir_ / "tap.log"; }
  [[nodiscard]] std::filesystem::path powershell() const {
    return system_dir_ / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  }
  [[nodiscard]] std::filesystem::path taskkill() const { return system_dir_ / "taskkill.exe"; }

 private:
  CommandResult powershell_command(const std::string& script, std::chrono::seconds timeout);

  std::filesystem::path base_;
  std::filesystem::path log_dir_;
  std::shared_ptr<CommandRunner> runner_;
  std::filesystem::path app_exe_;
  std::filesystem::path system_dir_;
  Sleeper sleep_;
  ConsoleSink console_;
};

}  // namespace orvane
