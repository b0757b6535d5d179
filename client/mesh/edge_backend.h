#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/os/process_launcher.h"

namespace orvane {

// Adapter states an EdgeBackend reports.
namespace adapter {
inline constexpr const char* UP = "up";
inline constexpr const char* DISABLED = "disabled";
inline constexpr const char* MISSING = "missing";
inline constexpr const char* UNKNOWN = "unknown";
}  // namespace adapter

// The platform specifics of running the edge daemon: its executable, the virtual adapter and the
// firewall. No operation fails towards the caller: command errors are swallowed or printed.
class EdgeBackend {
 public:
  virtual ~EdgeBackend() = default;
  [[nodiscard]] virtual std::filesystem::path edge_exe() const = 0;
  [[nodiscard]] virtual ProcessOptions process_options() const = 0;
  [[nodiscard]] virtual std::vector<std::string> extra_args() const = 0;
  // One of the adapter:: texts.
  virtual std::string adapter_status(const std::string& iface) = 0;
  // A human-readable reason for a known adapter trouble, or none.
  virtual std::optional<std::string> adapter_hint(const std::string& iface, const std::string& status) = 0;
  virtual void kill_stray_edges(const std::string& iface) = 0;
  // Prepares the adapter; its actual name when the platform reports one.
  virtual std::optional<std::string> ensure_tap(const std::string& iface) = 0;
  virtual void ensure_firewall_rules() = 0;
  // Runs on its own background thread after every successful launch; returns soon after `stop`
  // is requested (a command already running is let finish).
  virtual void harden(const std::string& iface, std::stop_token stop) = 0;
};

}  // namespace orvane
