/*
 * Builds a throwaway lab of Linux network namespaces by running ip, iptables and sysctl through
 * run(): a hub namespace whose bridge br0 carries the supernode addresses, one namespace per edge,
 * and optional NAT router namespaces that put edges behind them. Every name starts with "oe", the
 * test's pid, "x" and a per-process serial, which lets sweep_stale() find and delete what dead
 * test processes left behind. spawn() starts programs inside a namespace with their output in a
 * per-lab log folder; alive() and stop() reap them, and teardown() kills the rest, deletes the
 * namespaces and removes the logs unless ORVANE_KEEP_E2E_LOGS is set.
 */
#include "tests/support/netns_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::edge::testing {
namespace {

// Two characters long; owner_of() skips exactly two characters to reach the pid.
constexpr const char* NS_PREFIX = "oe";

// The pointers borrow from `argv`'s strings, so `argv` must outlive the result; the trailing
// nullptr ends the list as execvp expects.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Shell convention: an exit code as is, a signal as 128 plus its number (SIGKILL, 9, gives 137),
// -1 for anything else.
int decode_status(int st) {
  if (WIFEXITED(st))
    return WEXITSTATUS(st);
  if (WIFSIGNALED(st))
    return 128 + WTERMSIG(st);
  return -1;
}

void must(const RunResult& r, const std::string& what) {
  if (r.status != 0)
    throw std::runtime_error(what + " failed: " + r.output);
}

// The test process a lab name ("oe<pid>x<serial>...") belongs to, if it is one of ours.
std::optional<pid_t> owner_of(const std::string& name) {
  // For "oe1234x0e3" the text between the prefix and the first 'x' is "1234"; log folders such as
  // "oe1234x0-logs" parse the same way. At most nine digits keeps std::stoi inside int.
  if (name.rfind(NS_PREFIX, 0) != 0)
    return std::nullopt;
  const std::size_t end = name.find('x');
  if (end == std::string::npos)
    return std::nullopt;
  const std::string pid = name.substr(2, end - 2);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<pid_t>(std::stoi(pid));
}

bool gone(pid_t pid) {
  // Signal 0 only probes; only ESRCH counts as gone, so a process that exists but refuses the
  // signal (EPERM) is treated as alive.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Namespaces and log folders whose owning test process has gone (killed by a time-out).
void NetnsLab::sweep_stale() {
  const RunResult list = run({"ip", "netns", "list"});
  std::istringstream in(list.output);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first word is the name; the listing may add an id after it.
    const std::string name = line.substr(0, line.find(' '));
    if (auto owner = owner_of(name); owner && gone(*owner))
      run({"ip", "netns", "del", name});
  }
  std::error_code ec;
  // The error_code overloads keep a missing temp folder or an unreadable entry from throwing
  // during the sweep.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.ends_with("-logs") && entry.is_directory(ec)) {
      if (auto owner = owner_of(name); owner && gone(*owner))
        std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

// Standard output and error share one pipe, read until end-of-file before waitpid. O_CLOEXEC
// closes the original pipe ends at exec, leaving only the dup2 copies in the child, so the read
// loop sees end-of-file when the command exits. When no pipe can be made the result is
// default-constructed.
RunResult run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    auto args = c_args(argv);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails, e.g. the program is not on PATH; 127 is the shell's "command
    // not found" code.
    _exit(127);
  }
  ::close(pipefd[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    r.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

// The reason the lab cannot run here, or nullopt when it can.
std::optional<std::string> NetnsLab::unavailable() {
  if (::geteuid() != 0)
    return "needs root to create network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return "/dev/net/tun is missing";
  return std::nullopt;
}

const char* nat_kind_name(NatKind k) {
  switch (k) {
    case NatKind::Public:
      return "public";
    case NatKind::FullCone:
      return "full-cone";
    case NatKind::AddressRestricted:
      return "addr-restricted";
    case NatKind::PortRestricted:
      return "port-restricted";
    case NatKind::Symmetric:
      return "symmetric";
  }
  return "?";
}

// No NAT routers and `edges` default sites.
NetnsLab::NetnsLab(int edges)
    : NetnsLab(std::vector<NatConfig>{}, std::vector<EdgeSite>(static_cast<std::size_t>(edges))) {}

NetnsLab::NetnsLab(const std::vector<NatConfig>& nats, const std::vector<EdgeSite>& sites)
    : prefix_(NS_PREFIX + std::to_string(::getpid()) + "x") {
  // The static serial keeps two labs made by one process from sharing names.
  static int serial = 0;
  prefix_ += std::to_string(serial++);
  // Runs before anything is created, so leftovers of dead test processes never clash with this
  // lab.
  sweep_stale();
  dir_ = (std::filesystem::temp_directory_path() / (prefix_ + "-logs")).string();
  std::filesystem::create_directories(dir_);
  // A constructor that throws gets no destructor call, so whatever was built before the failure is
  // removed here.
  try {
    make_hub();
    // Sized up front because add_public_edge() and add_nat() each fill only the entries of their
    // own edges.
    underlay_.resize(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
      edges_.push_back(prefix_ + "e" + std::to_string(i));
      must(run({"ip", "netns", "add", edges_.back()}), "create edge namespace");
      must(run({"ip", "-n", edges_.back(), "link", "set", "lo", "up"}), "lo");
      // A negative index means the edge sits directly on the hub; others are wired in add_nat()
      // once every edge namespace exists. An index with no matching NAT config leaves that edge
      // with only its loopback.
      if (sites[i].nat < 0)
        add_public_edge(static_cast<int>(i), sites[i]);
    }
    for (std::size_t k = 0; k < nats.size(); ++k) {
      std::vector<int> inside;
      for (std::size_t i = 0; i < sites.size(); ++i)
        if (sites[i].nat == static_cast<int>(k))
          inside.push_back(static_cast<int>(i));
      add_nat(static_cast<int>(k), nats[k], inside);
    }
  } catch (...) {
    teardown();
    throw;
  }
}

void NetnsLab::make_hub() {
  hub_ = prefix_ + "h";
  must(run({"ip", "netns", "add", hub_}), "create hub namespace");
  must(run({"ip", "-n", hub_, "link", "set", "lo", "up"}), "hub lo");
  must(run({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"}), "bridge");
  must(run({"ip", "-n", hub_, "addr", "add", supernode_ip() + "/24", "dev", "br0"}), "bridge address");
  // nodad skips duplicate address detection, so the IPv6 address works at once instead of sitting
  // tentative.
  must(run({"ip", "-n", hub_, "-6", "addr", "add", supernode_ip6() + "/64", "dev", "br0", "nodad"}),
       "bridge IPv6 address");
  must(run({"ip", "-n", hub_, "link", "set", "br0", "up"}), "bridge up");
}

// Edge i gets 10.210.0.(10+i) on the hub's bridge through a veth pair whose hub end is
// prefix+"v"+i; edge 2, for example, gets 10.210.0.12.
void NetnsLab::add_public_edge(int i, const EdgeSite& site) {
  const std::string& ns = edges_.at(static_cast<std::size_t>(i));
  const std::string hub_end = prefix_ + "v" + std::to_string(i);
  underlay_.at(static_cast<std::size_t>(i)) = "10.210.0." + std::to_string(10 + i);
  must(run({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", hub_end, "netns", hub_}),
       "veth");
  must(run({"ip", "-n", ns, "addr", "add", underlay_ip(i) + "/24", "dev", "eth0"}), "address");
  if (site.ipv6)
    must(run({"ip", "-n", ns, "-6", "addr", "add", underlay_ip6(i) + "/64", "dev", "eth0", "nodad"}),
         "IPv6 address");
  must(run({"ip", "-n", ns, "link", "set", "eth0", "up"}), "eth0 up");
  must(run({"ip", "-n", hub_, "link", "set", hub_end, "master", "br0"}), "bridge port");
  must(run({"ip", "-n", hub_, "link", "set", hub_end, "up"}), "port up");
  if (!site.ipv4_to_edges) {
    // Over IPv4 only the supernode may be reached; IPv6 stays open.
    const std::string net = "10.210.0.0/24", sn = supernode_ip();
    using Args = std::vector<std::string>;
    // Order matters: iptables takes the first matching rule, so the supernode's ACCEPT must
    // precede the subnet-wide DROP.
    for (const Args& rule : {Args{"-A", "OUTPUT", "-p", "udp", "-d", sn, "-j", "ACCEPT"},
                             Args{"-A", "OUTPUT", "-p", "udp", "-d", net, "-j", "DROP"},
                             Args{"-A", "INPUT", "-p", "udp", "-s", sn, "-j", "ACCEPT"},
                             Args{"-A", "INPUT", "-p", "udp", "-s", net, "-j", "DROP"}}) {
      Args full = {"ip", "netns", "exec", ns, "iptables"};
      full.insert(full.end(), rule.begin(), rule.end());
      must(run(full), "IPv4 block");
    }
  }
}

// A Linux router: its public address on the hub's bridge, a bridge "lan0" for the edges inside.
// Plain masquerading keeps an inside port where it can and lets in only replies to what went out
// (port-restricted); DNAT rules open it wider, "--random" makes every destination a new port.
void NetnsLab::add_nat(int k, const NatConfig& nat, const std::vector<int>& inside) {
  const std::string ns = prefix_ + "n" + std::to_string(k);
  nats_.push_back(ns);
  const std::string wan_ip = "10.210.0." + std::to_string(100 + k);
  const std::string lan_net = "192.168." + std::to_string(10 + k) + ".";
  const std::string hub_end = prefix_ + "w" + std::to_string(k);
  must(run({"ip", "netns", "add", ns}), "create NAT namespace");
  const auto in_ns = [&](std::vector<std::string> argv, const std::string& what) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    must(run(argv), what);
  };
  must(run({"ip", "-n", ns, "link", "set", "lo", "up"}), "NAT lo");
  must(run({"ip", "-n", ns, "link", "add", "wan0", "type", "veth", "peer", "name", hub_end, "netns", hub_}),
       "NAT veth");
  must(run({"ip", "-n", ns, "addr", "add", wan_ip + "/24", "dev", "wan0"}), "NAT address");
  must(run({"ip", "-n", ns, "link", "set", "wan0", "up"}), "NAT wan up");
  must(run({"ip", "-n", hub_, "link", "set", hub_end, "master", "br0"}), "NAT bridge port");
  must(run({"ip", "-n", hub_, "link", "set", hub_end, "up"}), "NAT port up");
  must(run({"ip", "-n", ns, "link", "add", "lan0", "type", "bridge"}), "LAN bridge");
  must(run({"ip", "-n", ns, "addr", "add", lan_net + "1/24", "dev", "lan0"}), "LAN address");
  must(run({"ip", "-n", ns, "link", "set", "lan0", "up"}), "LAN up");
  // Forwarding makes the namespace route between lan0 and wan0; redirects are turned off so the
  // router never answers with ICMP redirects.
  in_ns({"sysctl", "-qw", "net.ipv4.ip_forward=1"}, "forwarding");
  in_ns({"sysctl", "-qw", "net.ipv4.conf.all.send_redirects=0"}, "no redirects");
  in_ns({"sysctl", "-qw", "net.ipv4.conf.lan0.send_redirects=0"}, "no redirects on the LAN");
  for (int i : inside) {
    const std::string& edge = edges_.at(static_cast<std::size_t>(i));
    const std::string lan_end = prefix_ + "l" + std::to_string(i);
    const std::string ip = lan_net + std::to_string(10 + i);
    underlay_.at(static_cast<std::size_t>(i)) = ip;
    must(run({"ip", "-n", edge, "link", "add", "eth0", "type", "veth", "peer", "name", lan_end, "netns", ns}),
         "LAN veth");
    must(run({"ip", "-n", edge, "addr", "add", ip + "/24", "dev", "eth0"}), "inside address");
    must(run({"ip", "-n", edge, "link", "set", "eth0", "up"}), "inside up");
    // The default route sends everything off the LAN, the hub included, through the router and its
    // masquerading.
    must(run({"ip", "-n", edge, "route", "add", "default", "via", lan_net + "1"}), "inside route");
    must(run({"ip", "-n", ns, "link", "set", lan_end, "master", "lan0"}), "LAN port");
    must(run({"ip", "-n", ns, "link", "set", lan_end, "up"}), "LAN port up");
  }
  // Unsolicited datagrams to the router itself are dropped, not answered: a dropped packet leaves
  // no connection entry behind that could push a later mapping off its port.
  in_ns({"iptables", "-A", "INPUT", "-i", "wan0", "-j", "DROP"}, "wan input");
  std::vector<std::string> masq = {"iptables", "-t",   "nat", "-A",        "POSTROUTING",
                                   "-o",       "wan0", "-j",  "MASQUERADE"};
  // "--random" draws a fresh source port per mapping, which gives the symmetric behaviour.
  if (nat.kind == NatKind::Symmetric)
    masq.push_back("--random");
  in_ns(masq, "masquerade");
  // Every outgoing packet records its destination in the "contacted" list; the DNAT rules below
  // let in only sources found there.
  if (nat.kind == NatKind::AddressRestricted)
    in_ns({"iptables", "-A", "FORWARD", "-i", "lan0", "-o", "wan0", "-m", "recent", "--name", "contacted",
           "--rdest", "--set"},
          "remember contacted hosts");
  // Each inside edge's port, edge_port(i), on the router's public address leads to that edge, for
  // the cone kinds and for hairpinning.
  for (int i : inside) {
    const std::string port = std::to_string(edge_port(i));
    const std::string to = lan_net + std::to_string(10 + i) + ":" + port;
    if (nat.kind == NatKind::FullCone)
      in_ns({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "wan0", "-p", "udp", "--dport", port, "-j",
             "DNAT", "--to-destination", to},
            "full cone");
    if (nat.kind == NatKind::AddressRestricted)
      in_ns({"iptables",  "-t",       "nat",    "-A",     "PREROUTING",
             "-i",        "wan0",     "-p",     "udp",    "--dport",
             port,        "-m",       "recent", "--name", "contacted",
             "--rsource", "--rcheck", "-j",     "DNAT",   "--to-destination",
             to},
            "address-restricted cone");
    // Packets from the LAN to the router's public address and the edge's port are turned back to
    // that edge.
    if (nat.hairpin)
      in_ns({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "lan0", "-d", wan_ip, "-p", "udp", "--dport",
             port, "-j", "DNAT", "--to-destination", to},
            "hairpin");
  }
  // Rewriting the source to the public address makes the receiving edge answer through the router,
  // so both directions of a hairpinned flow match its mapping.
  if (nat.hairpin)
    in_ns({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "lan0", "-s", lan_net + "0/24", "-d",
           lan_net + "0/24", "-j", "SNAT", "--to-source", wan_ip},
          "hairpin source");
  else
    in_ns({"iptables", "-A", "INPUT", "-i", "lan0", "-d", wan_ip, "-p", "udp", "-j", "DROP"}, "no hairpin");
  // Zero or less leaves the kernel's UDP conntrack timeouts alone; otherwise both the single and
  // the stream timeout get the same value.
  if (nat.udp_timeout_s > 0) {
    const std::string t = std::to_string(nat.udp_timeout_s);
    in_ns({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=" + t,
           "net.netfilter.nf_conntrack_udp_timeout_stream=" + t},
          "UDP mapping lifetime");
  }
}

NetnsLab::~NetnsLab() {
  teardown();
}

// Children are killed before their namespaces are deleted. Deletions go through run(), not must(),
// so a failure never stops the rest, and the lists are cleared so a second call does nothing more.
void NetnsLab::teardown() {
  // A copy: alive() and stop() erase from children_, which would skip the next child.
  const std::vector<pid_t> children = children_;
  for (pid_t pid : children) {
    // Each live child gets SIGKILL and up to two seconds to be reaped.
    if (alive(pid))
      stop(pid, SIGKILL, 2000);
  }
  children_.clear();
  for (const auto& ns : edges_)
    run({"ip", "netns", "del", ns});
  edges_.clear();
  for (const auto& ns : nats_)
    run({"ip", "netns", "del", ns});
  nats_.clear();
  if (!hub_.empty())
    run({"ip", "netns", "del", hub_});
  hub_.clear();
  std::error_code ec;
  if (!std::getenv("ORVANE_KEEP_E2E_LOGS"))
    std::filesystem::remove_all(dir_, ec);
}

RunResult NetnsLab::exec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

// The child's output is appended to dir_/log_name. With `input` the caller receives the write end
// of a pipe feeding the child's standard input; without it the child reads /dev/null. The pid is
// kept in children_ for teardown().
pid_t NetnsLab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& log_name,
                      int* input) {
  const std::string path = dir_ + "/" + log_name;
  int pipefd[2] = {-1, -1};
  if (input && ::pipe2(pipefd, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe for " + log_name);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      _exit(1);
    const int in = input ? pipefd[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    // O_APPEND keeps earlier output when a restarted program reuses a log name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    auto args = c_args(full);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (input) {
    ::close(pipefd[0]);
    *input = pipefd[1];
  }
  children_.push_back(pid);
  return pid;
}

// True only while the child still runs. A child that exited is reaped and dropped from children_;
// any waitpid error also gives false.
bool NetnsLab::alive(pid_t pid) {
  int st = 0;
  const pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == 0)
    return true;
  if (r == pid)
    std::erase(children_, pid);
  return false;
}

// A `sig` of 0 only waits. Polls every 20 ms; gives the decoded status once reaped, or nullopt
// when the child outlives the deadline, in which case it stays in children_.
std::optional<int> NetnsLab::stop(pid_t pid, int sig, int timeout_ms) {
  if (sig != 0)
    ::kill(pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      std::erase(children_, pid);
      return decode_status(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// An empty string when the log does not exist.
std::string NetnsLab::log(const std::string& log_name) const {
  std::ifstream in(dir_ + "/" + log_name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> NetnsLab::mgmt(const std::string& ns, int port, const std::string& request) {
  std::vector<std::string> lines;
  // setns changes only the calling thread's namespace, so the query gets a thread of its own.
  std::thread t([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
      return;
    ::close(nsfd);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct timeval tv {
      1, 0
    };
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(0x7f000001);
    ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      std::string d(buf, static_cast<std::size_t>(n));
      // Trailing newlines are stripped, so each entry is one reply without its line ending.
      while (!d.empty() && d.back() == '\n')
        d.pop_back();
      lines.push_back(d);
      if (d.find("\"_type\":\"end\"") != std::string::npos ||
          d.find("\"_type\":\"error\"") != std::string::npos)
        break;
    }
    ::close(s);
  });
  // The thread writes `lines` by reference, so it must finish before the vector is returned.
  t.join();
  return lines;
}

}  // namespace orvane::edge::testing
