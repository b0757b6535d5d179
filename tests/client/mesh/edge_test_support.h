#pragma once

// Helpers shared by the edge manager and backend tests, besides TempDir and eventually from
// tests/support: a journal that keeps console lines and commands in one order, a scriptable
// CommandRunner and a fake management responder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/os/command_runner.h"
#include "client/os/console_line.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace orvane::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Whether process `pid` has exited (gone, or a zombie waiting to be collected).
inline bool process_exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) {
    return true;
  }
  const auto close = content.rfind(')');
  return close == std::string::npos || content.size() < close + 3 || content[close + 2] == 'Z' ||
         content[close + 2] == 'X';
}

// Console lines and commands in the order they happened, from any thread.
class Journal {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }
  [[nodiscard]] int count(const std::string& entry) const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
  }
  ConsoleSink console() {
    return [this](const std::string& line) { add("console: " + line); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Records every command and answers from a script; unscripted commands exit 0 with no output.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
  };
  using Script = std::function<CommandResult(const Call&)>;

  explicit FakeRunner(Journal* journal = nullptr) : journal_(journal) {}

  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override {
    // Journal first: a test that has seen the call may end, and the journal with it.
    if (journal_ != nullptr) {
      journal_->add("run: " + program);
    }
    Call call{program, args, timeout};
    Script script;
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(call);
      script = script_;
    }
    if (script) {
      return script(call);
    }
    return ok("");
  }

  void answer(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  [[nodiscard]] std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

  static CommandResult ok(std::string out, std::string err = "") {
    CommandResult r;
    r.started = true;
    r.exit_code = 0;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  static CommandResult not_started() {
    CommandResult r;
    r.err = "Process failed to start: No such file or directory";
    return r;
  }
  static CommandResult timed_out() {
    CommandResult r;
    r.started = true;
    r.timed_out = true;
    return r;
  }

 private:
  Journal* journal_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  Script script_;
};

// A management port stand-in: answers the first request with the given datagrams.
class FakeManagement {
 public:
  explicit FakeManagement(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the fake management socket");
    }
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    timeval limit{10, 0};  // gives up when no request comes, so the thread always ends
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeManagement() {
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
  }
  FakeManagement(const FakeManagement&) = delete;
  FakeManagement& operator=(const FakeManagement&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The request as received; waits for the responder to finish.
  std::string request() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return request_;
  }

 private:
  void serve() {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      return;
    }
    request_.assign(buffer, static_cast<std::size_t>(n));
    for (const auto& datagram : replies_) {
      ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A loopback UDP port with nobody behind it (bound for a moment, then released).
inline std::uint16_t closed_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvane::testing
