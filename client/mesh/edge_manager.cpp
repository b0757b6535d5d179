/*
 * Runs the edge daemon as a child process for the mesh. The constructor settles the base and log
 * directories, backend and launcher once. start() kills stray daemons, lets the backend prepare
 * the adapter, launches the edge with its output in the log, polls it through the alive window,
 * then starts the backend's hardening on a thread of its own. A daemon that dies early is dropped,
 * and the error text comes from the adapter hint or the log's last lines. mutex_ guards the child,
 * interface name and address that other threads read.
 */
#include "client/mesh/edge_manager.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/mesh/linux_backend.h"
#include "client/mesh/windows_backend.h"
#include "client/os/executable_path.h"
#include "client/os/paths.h"
#include "client/os/process_command_runner.h"
#include "common/text.h"

#ifndef ORVANE_SOURCE_DIR
// With no source root given, find_base_dir falls back to the executable's directory.
#define ORVANE_SOURCE_DIR ""
#endif

namespace orvane {

namespace {

constexpr const char* NOT_STARTED = "n2n edge не запустился.";
constexpr std::size_t TAIL_LINES = 3;

// Chosen at compile time: Linux gets LinuxBackend, and any other platform gets the Windows
// backend, which also needs the running executable and the system directory.
std::shared_ptr<EdgeBackend> platform_backend(const std::filesystem::path& base,
                                              const std::filesystem::path& log_dir) {
  auto runner = std::make_shared<ProcessCommandRunner>();
#if defined(__linux__)
  return std::make_shared<LinuxBackend>(base, log_dir, std::move(runner));
#else
  return std::make_shared<WindowsBackend>(base, log_dir, std::move(runner), running_executable(),
                                          system_directory());
#endif
}

// Only std::system_error becomes false, so prepare_log_dir can try its next candidate; any other
// exception propagates.
bool make_dir(const std::filesystem::path& dir, const FileOwner& owner) {
  try {
    create_user_directories(dir, owner);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::filesystem::path find_base_dir(const std::filesystem::path& exe_dir,
                                    const std::filesystem::path& source_root) {
  std::error_code error;
  // The error_code overload keeps an unreadable directory from throwing; it then simply does not
  // count as an installation.
  if (!exe_dir.empty() && std::filesystem::is_directory(exe_dir / "bin" / "n2n", error)) {
    return exe_dir;
  }
  return source_root.empty() ? exe_dir : source_root;
}

std::filesystem::path prepare_log_dir(const std::filesystem::path& profile, const std::filesystem::path& base,
                                      const FileOwner& owner) {
  // Tries profile/logs, then base/logs; when neither can be created, the base directory is
  // returned as it is.
  for (const auto& candidate : {profile / "logs", base / "logs"}) {
    if (make_dir(candidate, owner)) {
      return candidate;
    }
  }
  return base;
}

std::vector<std::string> edge_arguments(const std::string& community, const std::string& ip,
                                        const std::string& supernode, const std::string& iface,
                                        const std::vector<std::string>& extra, std::uint16_t mgmt_port) {
  std::vector<std::string> args{"-c", community, "-A3", "-a",  "static:" + ip,
                                "-l", supernode, "-d",  iface, "-E"};
  args.insert(args.end(), extra.begin(), extra.end());
  // With the default port no -t is passed at all.
  if (mgmt_port != MGMT_PORT) {
    args.insert(args.end(), {"-t", std::to_string(mgmt_port)});  // where peers() will ask
  }
  return args;
}

std::string edge_failure_reason(const std::optional<std::string>& hint,
                                const std::optional<std::string>& log) {
  if (hint) {
    return *hint;
  }
  if (!log) {
    return NOT_STARTED;
  }
  const std::string text = valid_utf8(*log);
  // Trailing whitespace is cut first so a final newline adds no empty last line; an all-whitespace
  // log leaves an empty view to split.
  auto end = text.find_last_not_of(" \t\r\n\v\f");
  const auto lines =
      split_lines(end == std::string::npos ? std::string_view{} : std::string_view(text).substr(0, end + 1));
  if (lines.empty()) {
    return NOT_STARTED;
  }
  // Example: five lines keep indices 2 to 4, joined with " | "; two lines keep both.
  const auto first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
  std::string tail;
  for (auto i = first; i < lines.size(); ++i) {
    tail += (i == first ? "" : " | ") + lines[i];
  }
  return std::string(NOT_STARTED) + "\n\nЛог: " + tail;
}

EdgeManager::EdgeManager(EdgeManagerConfig config) : config_(std::move(config)) {
  base_ = config_.base.empty() ? find_base_dir(running_executable().parent_path(), ORVANE_SOURCE_DIR)
                               : config_.base;
  owner_ = config_.owner ? *config_.owner : real_user_owner();
  log_dir_ = prepare_log_dir(config_.profile.empty() ? profile_dir() : config_.profile, base_, owner_);
  backend_ = config_.backend ? config_.backend(base_, log_dir_) : platform_backend(base_, log_dir_);
  launcher_ = config_.launcher ? config_.launcher : make_process_launcher();
  console_ = console_or_stdout(config_.console);
  // Fixed once here; start() checks on every call that the file still exists.
  edge_exe_ = backend_->edge_exe();
}

EdgeManager::~EdgeManager() {
  if (child_) {
    stop();  // no daemon of ours outlives its manager
  }
  cancel_hardening();
  hardening_.clear();  // joins: no hardening thread outlives the manager either
}

void EdgeManager::start(const std::string& community, const std::string& key, const std::string& ip,
                        const std::string& supernode) {
  // A second start replaces the running daemon instead of adding one.
  if (child_) {
    stop();
  }
  std::error_code error;
  if (!std::filesystem::exists(edge_exe_, error)) {
    throw std::runtime_error("Не найден " + path_utf8(edge_exe_) +
                             ".\n\nЗапустите Orvane из каталога установки (или из корня "
                             "репозитория, если работаете с исходниками).");
  }
  // Runs before the launch, so the kill pattern cannot hit the child started below.
  backend_->kill_stray_edges(iface());
  // The backend may rename the adapter; an absent or empty name keeps the current one. The write
  // is under the lock because other threads read iface_.
  if (auto name = backend_->ensure_tap(iface()); name && !name->empty()) {
    const std::lock_guard lock(mutex_);
    iface_ = *name;
  }
  const std::string current_iface = iface();
  {
    const std::lock_guard lock(mutex_);
    ip_ = ip;
  }
  LaunchRequest request;
  request.program = edge_exe_;
  request.args =
      edge_arguments(community, ip, supernode, current_iface, backend_->extra_args(), config_.mgmt_port);
  request.env = {{"N2N_KEY", key}};
  request.options = backend_->process_options();

  // Opened fresh for each start and reset on every failure path, so no log stays open without a
  // child.
  log_ = open_user_file(log_path(), owner_);
  console_("Поднимаю n2n edge: community=" + community + " IP=" + ip);
  std::shared_ptr<ChildProcess> child;
  try {
    child = launcher_->launch(request, *log_);
  } catch (...) {
    log_.reset();
    throw;
  }
  {
    const std::lock_guard lock(mutex_);
    child_ = std::move(child);
  }
  // check_alive throws on an early exit, so hardening starts only for a daemon that lived through
  // the window.
  check_alive();
  start_hardening(current_iface);
}

void EdgeManager::start_hardening(const std::string& iface) {
  cancel_hardening();
  // Runs that have ended are collected here, so the list stays as short as the runs still going.
  std::erase_if(hardening_, [](const Hardening& h) { return h.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The lambda holds its own backend pointer and a copy of the name, so it does not depend on
    // this call's arguments; done is set only after harden returns.
    hardening_.push_back({std::jthread([backend = backend_, iface, done](std::stop_token stop) {
                            backend->harden(iface, stop);
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error&) {
    // hardening is a courtesy; a daemon that runs is a successful start
  }
}

void EdgeManager::cancel_hardening() {
  for (auto& h : hardening_) {
    h.thread.request_stop();
  }
}

void EdgeManager::check_alive() {
  // A daemon that cannot work (adapter missing, address taken) exits at once; one that lives
  // through the window counts as started.
  const auto began = std::chrono::steady_clock::now();
  // Example: a 2000 ms window with 200 ms polls checks the child about ten times, and an exit ends
  // the loop early.
  while (std::chrono::steady_clock::now() - began < config_.alive_window && child_->running()) {
    std::this_thread::sleep_for(config_.alive_poll);
  }
  if (child_->running()) {
    return;
  }
  drop_child();
  // The tail comes from the file we opened: the path may name another file by now.
  const auto log = log_->contents();
  log_.reset();
  const std::string current_iface = iface();
  // The interface's status decides the backend's hint; with no hint, the log tail explains the
  // failure.
  const auto status = backend_->adapter_status(current_iface);
  throw std::runtime_error(edge_failure_reason(backend_->adapter_hint(current_iface, status), log));
}

void EdgeManager::drop_child() {
  // Declared before the guard, so it is destroyed after mutex_ is released and the child's
  // destructor never runs under the lock.
  std::shared_ptr<ChildProcess> dropped;  // let go outside the lock
  const std::lock_guard lock(mutex_);
  dropped = std::move(child_);
}

void EdgeManager::stop() {
  try {
    if (child_) {
      // terminate() may throw; the catch below still drops the child, and the rest of stop runs
      // either way.
      child_->terminate();
      drop_child();
      console_("n2n edge остановлен.");
    }
  } catch (...) {
    drop_child();  // stopping never fails its caller
  }
  // Hardening threads are only asked to end here, not joined; the log is closed whether or not a
  // child ran.
  cancel_hardening();
  log_.reset();
}

std::vector<PeerInfo> EdgeManager::peers() {
  // Does not look at child_; it asks whatever answers on the management port.
  return query_edges(config_.mgmt_port, config_.mgmt_timeout);
}

std::string EdgeManager::iface() const {
  const std::lock_guard lock(mutex_);
  return iface_;
}

bool EdgeManager::has_process() const {
  // The pointer is copied under the lock and running() is called outside it, so the check never
  // holds mutex_ against start or stop.
  std::shared_ptr<ChildProcess> child;
  {
    const std::lock_guard lock(mutex_);
    child = child_;
  }
  // A daemon that died after its start no longer counts: the window then stops calling the
  // overlay live, and a repeated grant raises it again.
  return child && child->running();
}

std::optional<std::string> EdgeManager::ip() const {
  const std::lock_guard lock(mutex_);
  return ip_;
}

void EdgeManager::ensure_firewall_rules() {
  backend_->ensure_firewall_rules();
}

std::shared_ptr<EdgeControl> make_edge_manager() {
  // Built with a default config, so every collaborator and timing is the real one.
  return std::make_shared<EdgeManager>();
}

}  // namespace orvane
