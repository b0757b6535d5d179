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

// The kinds of NAT a lab can put edges behind, each a Linux router in a namespace of its own.
enum class NatKind {
  Public,             // no NAT: the edge sits on the public segment
  FullCone,           // one mapping per inside port; anyone may send to it
  AddressRestricted,  // one mapping per inside port; only hosts the inside has sent to may use it
  PortRestricted,     // one mapping per inside port; only endpoints the inside has sent to may use it
  Symmetric,          // a new random port for every destination
};
const char* nat_kind_name(NatKind k);

struct NatConfig {
  NatKind kind = NatKind::PortRestricted;
  bool hairpin = false;   // inside hosts reach each other through the public address
  int udp_timeout_s = 0;  // how long an idle mapping lives (0: the kernel's defaults)
};

// Where an edge of a lab sits.
struct EdgeSite {
  int nat = -1;               // index into the lab's NATs; -1: on the public segment
  bool ipv6 = false;          // also a global IPv6 address (public segment only)
  bool ipv4_to_edges = true;  // false: IPv4 reaches only the supernode (public segment only)
};

class NetnsLab {
 public:
  // Why the lab cannot run here, or nullopt when it can.
  static std::optional<std::string> unavailable();
  // Removes the namespaces and log folders of labs whose test process has died.
  static void sweep_stale();

  explicit NetnsLab(int edges);
  // Edges behind NATs: the supernode sits on the public segment (IPv4 and IPv6), each NAT has
  // its public address there and a LAN of its own. Edges behind a NAT keep the UDP port
  // edge_port(i) (the NAT preserves it where it can, and hairpinning needs to know it).
  NetnsLab(const std::vector<NatConfig>& nats, const std::vector<EdgeSite>& sites);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const std::string& hub() const { return hub_; }
  const std::string& ns(int i) const { return edges_.at(static_cast<std::size_t>(i)); }
  std::string underlay_ip(int i) const { return underlay_.at(static_cast<std::size_t>(i)); }
  static std::string supernode_ip() { return "10.210.0.1"; }
  static std::string supernode_ip6() { return "2001:db8:210::1"; }
  static int edge_port(int i) { return 41000 + i; }
  std::string underlay_ip6(int i) const { return "2001:db8:210::" + std::to_string(10 + i); }
  const std::string& nat_ns(int k) const { return nats_.at(static_cast<std::size_t>(k)); }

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
  void make_hub();
  void add_public_edge(int i, const EdgeSite& site);
  void add_nat(int k, const NatConfig& nat, const std::vector<int>& inside);
  std::string prefix_;
  std::string hub_;
  std::vector<std::string> edges_;
  std::vector<std::string> underlay_;
  std::vector<std::string> nats_;
  std::string dir_;
  std::vector<pid_t> children_;
};

using ::orvane::testing::eventually;

}  // namespace orvane::edge::testing
