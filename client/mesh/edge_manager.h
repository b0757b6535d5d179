#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/mesh/edge_backend.h"
#include "client/mesh/edge_control.h"
#include "client/mesh/edge_management.h"
#include "client/os/command_runner.h"
#include "client/os/console_line.h"
#include "client/os/process_launcher.h"
#include "client/os/user_file.h"

namespace orvane {

inline constexpr const char* EDGE_IFACE = "Orvane";

// The installation directory when the executable sits in one (it holds bin/n2n); otherwise the
// source tree of a development run, or the executable's directory when there is none (a
// packaged build is built without one, so it never runs what a source tree holds).
std::filesystem::path find_base_dir(const std::filesystem::path& exe_dir,
                                    const std::filesystem::path& source_root);

// "logs" in the data directory, else "logs" in the base directory, else the base directory
// itself; created with its parents, owner-only, and handed to `owner`.
std::filesystem::path prepare_log_dir(const std::filesystem::path& profile, const std::filesystem::path& base,
                                      const FileOwner& owner = {});

// The edge's arguments after its executable. The key is not among them: the child gets it in
// N2N_KEY. A management port other than MGMT_PORT is passed on with "-t".
std::vector<std::string> edge_arguments(const std::string& community, const std::string& ip,
                                        const std::string& supernode, const std::string& iface,
                                        const std::vector<std::string>& extra,
                                        std::uint16_t mgmt_port = MGMT_PORT);

// The failure text for a daemon that died in its check window: the adapter hint when there is
// one, else "n2n edge не запустился." with the last three lines of the log's content (none:
// the log could not be read).
std::string edge_failure_reason(const std::optional<std::string>& hint,
                                const std::optional<std::string>& log);

using BackendFactory = std::function<std::shared_ptr<EdgeBackend>(const std::filesystem::path& base,
                                                                  const std::filesystem::path& log_dir)>;

// Collaborators and timings; everything left empty gets the real one.
struct EdgeManagerConfig {
  std::filesystem::path base;     // empty: found from the running executable
  std::filesystem::path profile;  // empty: profile_dir()
  BackendFactory backend;         // empty: the platform's backend over a ProcessCommandRunner
  std::shared_ptr<ProcessLauncher> launcher;
  std::optional<FileOwner> owner;  // who gets the logs; none: real_user_owner()
  ConsoleSink console;
  std::uint16_t mgmt_port = MGMT_PORT;
  std::chrono::milliseconds mgmt_timeout = MGMT_TIMEOUT;
  std::chrono::milliseconds alive_window{2000};
  std::chrono::milliseconds alive_poll{200};
};

// Runs the edge daemon as a child process: kills strays, prepares the adapter, launches it with
// its output in logs/n2n.log, checks that it stays alive through a short window, explains a
// failure, asks the daemon for its peers, and stops it. start() and stop() must not overlap
// (the mesh serialises them); peers(), iface() and has_process() may be called from any thread.
// The backend's hardening after a launch runs on a thread the manager owns: a later start or a
// stop asks it to end, and the destructor waits for it.
class EdgeManager final : public EdgeControl {
 public:
  explicit EdgeManager(EdgeManagerConfig config = {});
  ~EdgeManager() override;
  EdgeManager(const EdgeManager&) = delete;
  EdgeManager& operator=(const EdgeManager&) = delete;

  void start(const std::string& community, const std::string& key, const std::string& ip,
             const std::string& supernode) override;
  void stop() override;
  [[nodiscard]] std::vector<PeerInfo> peers() override;
  [[nodiscard]] std::string iface() const override;
  [[nodiscard]] bool has_process() const override;

  // Authorises the program's and the daemon's listening sockets in the firewall (Windows).
  void ensure_firewall_rules();

  [[nodiscard]] const std::filesystem::path& base() const { return base_; }
  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }
  [[nodiscard]] std::filesystem::path log_path() const { return log_dir_ / "n2n.log"; }
  [[nodiscard]] const std::filesystem::path& edge_exe() const { return edge_exe_; }
  // The overlay address given to the last start; none before the first.
  [[nodiscard]] std::optional<std::string> ip() const;

 private:
  void check_alive();
  void drop_child();
  void start_hardening(const std::string& iface);
  void cancel_hardening();

  EdgeManagerConfig config_;
  std::filesystem::path base_;
  std::filesystem::path log_dir_;
  std::shared_ptr<EdgeBackend> backend_;
  std::shared_ptr<ProcessLauncher> launcher_;
  ConsoleSink console_;
  std::filesystem::path edge_exe_;
  FileOwner owner_;

  // Touched by start/stop only (the mesh's thread).
  std::unique_ptr<UserFile> log_;
  // Written under mutex_ (start/stop), read without it there, copied under it elsewhere.
  std::shared_ptr<ChildProcess> child_;
  struct Hardening {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Hardening> hardening_;  // the current run last; earlier ones are winding down

  // Read from other threads.
  mutable std::mutex mutex_;
  std::string iface_ = EDGE_IFACE;
  std::optional<std::string> ip_;
};

}  // namespace orvane
