// Network namespaces for end-to-end runs of the real daemons: a hub namespace with a bridge and
// the supernode, and one namespace per edge joined to the bridge by a veth pair. Addresses exist
// only inside these namespaces. Everything is removed in the destructor; children get SIGTERM
// when the test process dies, and namespaces left by a dead test process are swept at start.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace orvane::edge::testing {

struct RunResult {
  int status = -1;  // exit code, or 128 + signal
  std::string output;
};

// Runs argv (no shell), capturing stdout and stderr together.
RunResult run(const std::vector<std::string>& argv);

class NetnsLab {
 public:
  // Why the lab cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailable();
  // Removes the namespaces and log folders of labs whose test process has died.
  static void sweep_stale();

  explicit NetnsLab(int edges);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const std::string& hub() const { return hub_; }
  const std::string& ns(int i) const { return edges_.at(static_cast<std::size_t>(i)); }
  std::string underlay_ip(int i) const { return "10.210.0." + std::to_string(10 + i); }
  static std::string supernode_ip() { return "10.210.0.1"; }

  // Runs a command inside a namespace and waits for it.
  RunResult exec(const std::string& ns, const std::vector<std::string>& argv);
  // Starts a long-running process inside a namespace, output to a log file in the lab's folder.
  // With `input`, the process reads its standard input from a pipe whose writing end is
  // stored there (the caller closes it); otherwise it reads /dev/null.
  pid_t spawn(const std::string& ns, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env, const std::string& log_name,
              int* input = nullptr);
  // Sends sig (0: none, only wait) and waits up to timeout_ms for the exit; returns the exit
  // status or nullopt.
  std::optional<int> stop(pid_t pid, int sig, int timeout_ms);
  bool alive(pid_t pid);
  std::string log(const std::string& log_name) const;
  // A file in the lab's folder (removed with the lab).
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Sends one management request from inside ns and gathers the reply lines until an "end" or
  // error object, or until a second passes without a datagram.
  std::vector<std::string> mgmt(const std::string& ns, int port, const std::string& request);

 private:
  void teardown();
  std::string prefix_;
  std::string hub_;
  std::vector<std::string> edges_;
  std::string dir_;
  std::vector<pid_t> children_;
};

using ::orvane::testing::eventually;

}  // namespace orvane::edge::testing
