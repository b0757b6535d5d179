/*
 * Forks and executes the server binary with default flags plus the caller's. Its merged stdout and
 * stderr go through a pipe to a reader thread. The reader splits them into lines_, takes the port
 * from the first line that announces listening, and sets eof_ when the pipe closes; each change is
 * signalled on changed_ under mutex_. The constructor waits on that condition, and stop() and
 * wait_exit() reap the child, cache its status and join the reader.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvane::testing {

namespace {

constexpr const char* LISTEN_MARK = "listening on ";

std::optional<std::uint16_t> port_in(const std::string& line) {
  const auto mark = line.find(LISTEN_MARK);
  const auto colon = line.rfind(':');
  if (mark == std::string::npos || colon == std::string::npos || colon + 1 >= line.size()) {
    return std::nullopt;
  }
  try {
    const int port = std::stoi(line.substr(colon + 1));
    if (port > 0 && port < 65536) {
      return static_cast<std::uint16_t>(port);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string ServerProcess::binary() {
  return ORVANE_SERVER_BINARY;
}

ServerProcess::ServerProcess(ServerOptions options) {
  std::vector<std::string> args = {binary(), "--listen", "127.0.0.1",   "--port",        "0",
                                   "--db",   ":memory:", "--supernode", "127.0.0.1:7654"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Built before fork because the child must not allocate.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    env_storage.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) {
    env_storage.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_storage) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps the read end out of the server; dup2 gives stdout and stderr copies of the
  // write end without the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl ran, and then the death signal would never come.
    if (getppid() != parent) {
      _exit(127);
    }
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Without this close the reader would never see end of file after the child exits.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });

  std::unique_lock lock(mutex_);
  const bool listening =
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return port_ != 0 || eof_; });
  if (!listening || port_ == 0) {
    std::string seen;
    for (const auto& l : lines_) {
      seen += l + "\n";
    }
    // stop() joins the reader, which needs the mutex, so the lock is released first.
    lock.unlock();
    stop(std::chrono::seconds(2));
    throw std::runtime_error("orvane-server did not start listening:\n" + seen);
  }
}

ServerProcess::~ServerProcess() {
  stop();
}

void ServerProcess::read_output(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline = 0;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const std::lock_guard lock(mutex_);
      // Only the first line that carries a port counts.
      if (port_ == 0) {
        if (auto port = port_in(line)) {
          port_ = *port;
        }
      }
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  close(fd);
  const std::lock_guard lock(mutex_);
  // A final line without a newline is kept too.
  if (!pending.empty()) {
    lines_.push_back(pending);
  }
  eof_ = true;
  changed_.notify_all();
}

std::string ServerProcess::http_base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ServerProcess::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
}

int ServerProcess::stop(std::chrono::milliseconds grace) {
  if (status_) {
    return *status_;
  }
  if (pid_ > 0) {
    // Polls every 10 ms until the grace period ends, then kills the process and waits without a
    // limit.
    kill(pid_, SIGTERM);
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
    }
    reaped(raw);
  } else {
    status_ = -1;
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  return *status_;
}

void ServerProcess::reaped(int raw) {
  // Exit code 3 gives 3; death by SIGTERM (15) gives 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds wait) {
  if (!status_ && pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int raw = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Covers both a timeout (0) and a waitpid error; the status stays unset, so a later call can
    // wait again.
    if (done != pid_) {
      return std::nullopt;
    }
    reaped(raw);
    if (reader_.joinable()) {
      reader_.join();
    }
  }
  return status_;
}

std::vector<std::string> ServerProcess::output() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Wakes on a match or on end of file, and the check after it tells the two apart. A server that
  // exited without printing the text therefore yields false.
  return changed_.wait_for(lock, wait, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return eof_;
  }) && std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
           return l.find(text) != std::string::npos;
         });
}

}  // namespace orvane::testing
