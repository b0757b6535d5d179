#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "client/os/process_launcher.h"

extern char** environ;

namespace orvane {

namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (reaped_) {
      return;
    }
    // Collect the exit status whenever it comes, so no zombie is left behind.
    try {
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      ::waitpid(pid_, nullptr, WNOHANG);  // no thread to spare: collect it now if it has ended
    }
  }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  bool running() override {
    // One lock for the reaping and the signal, so terminate() never signals a collected pid
    // (which the system may have given to another process by then).
    const std::lock_guard lock(mutex_);
    if (reaped_) {
      return false;
    }
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, nullptr, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) {
      return true;
    }
    reaped_ = true;  // exited, or already collected elsewhere
    return false;
  }

  void terminate() override {
    const std::lock_guard lock(mutex_);
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
    }
  }

 private:
  pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
};

std::system_error system_failure(int code, const std::string& what) {
  return {code, std::generic_category(), what};
}

// Our environment without the names the request sets, then the request's values.
std::vector<std::string> child_environment(const LaunchRequest& request) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : request.env) {
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : request.env) {
    env.push_back(name + "=" + value);
  }
  return env;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

class PosixLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, const UserFile& output) override {
    const int out_fd = static_cast<int>(output.native());
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDERR_FILENO);
    // A long-lived daemon keeps whatever it inherits: sockets, lock files, other logs of ours
    // that some library opened without close-on-exec. It gets its three standard streams only.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    // A daemon must not inherit our blocked or ignored signals, or it could not be stopped.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) {
      sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = request.program.string();
    std::vector<std::string> args{program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    auto env = child_environment(request);
    std::vector<char*> envp;
    for (auto& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (error != 0) {
      throw system_failure(error, program);
    }
    return std::make_unique<PosixChild>(pid);
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_shared<PosixLauncher>();
}

}  // namespace orvane
