#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mesh/edge_backend.h"
#include "client/os/command_runner.h"

namespace orvane {

// `text` as an extended regular expression that matches exactly `text`.
std::string extended_regex_literal(std::string_view text);

// The pattern pkill -f matches an edge of ours against: the command line starts with our edge
// executable's full path and carries "-d" with the interface name as a whole argument.
std::string stray_edge_pattern(const std::filesystem::path& edge_exe, const std::string& iface);

// pkill's arguments for our stray edges; `euid` limits them to processes of that user.
std::vector<std::string> stray_edge_kill_args(const std::filesystem::path& edge_exe, const std::string& iface,
                                              std::optional<unsigned long> euid);

// Linux: the daemon creates its tun interface itself, so there is no adapter to prepare and no
// firewall to open; the interface's state comes from sysfs.
class LinuxBackend final : public EdgeBackend {
 public:
  LinuxBackend(std::filesystem::path base, std::filesystem::path log_dir,
               std::shared_ptr<CommandRunner> runner, std::filesystem::path sysfs_net = "/sys/class/net");

  [[nodiscard]] std::filesystem::path edge_exe() const override;
  [[nodiscard]] ProcessOptions process_options() const override { return {}; }
  // "-f": the daemon must stay in the foreground as our child instead of forking away.
  [[nodiscard]] std::vector<std::string> extra_args() const override { return {"-f"}; }
  std::string adapter_status(const std::string& iface) override;
  std::optional<std::string> adapter_hint(const std::string& iface, const std::string& status) override;
  void kill_stray_edges(const std::string& iface) override;
  std::optional<std::string> ensure_tap(const std::string&) override { return std::nullopt; }
  void ensure_firewall_rules() override {}
  void harden(const std::string&, std::stop_token) override {}

 private:
  std::filesystem::path base_;
  std::filesystem::path log_dir_;
  std::shared_ptr<CommandRunner> runner_;
  std::filesystem::path sysfs_net_;
};

}  // namespace orvane
