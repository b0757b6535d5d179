// The fixture of the end-to-end suites: real edge and supernode processes in network namespaces,
// started with the client's command line, and the probes the suites look through (ping, the
// management ports, logs).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns_lab.h"

namespace orvane::edge::testing {

inline constexpr const char* IFACE = "ovl0";
inline constexpr const char* KEY = "e2e-shared-secret";
inline constexpr int SETTLE_MS = 20'000;

inline std::string overlay_ip(int i) {
  return "100.64.0." + std::to_string(10 + i);
}

struct EdgeRun {
  int index;
  bool multicast = true;
  bool blocked = false;
  std::string key = KEY;
  std::string mac;  // empty: the daemon's own choice
  std::string community = "e2e-room";
  pid_t pid = -1;
};

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable())
      GTEST_SKIP() << *why;
  }

  void build(int edges) { lab_ = std::make_unique<NetnsLab>(edges); }

  void start_supernode() {
    sn_pid_ = lab_->spawn(lab_->hub(), {SUPERNODE_BIN, "-p", "7654", "-f"}, {}, "supernode.log");
  }

  std::vector<std::string> edge_args(const EdgeRun& e) const {
    // Exactly the client's command line; the key comes from the environment.
    std::vector<std::string> a = {EDGE_BIN,    "-c",
                                  e.community, "-A3",
                                  "-a",        "static:" + overlay_ip(e.index) + "/16",
                                  "-l",        NetnsLab::supernode_ip() + ":7654",
                                  "-d",        IFACE};
    if (e.multicast)
      a.push_back("-E");
    a.push_back("-f");
    if (!e.mac.empty())
      a.insert(a.end(), {"-m", e.mac});
    return a;
  }

  void start_edge(EdgeRun& e) {
    e.pid = lab_->spawn(lab_->ns(e.index), edge_args(e), {{"N2N_KEY", e.key}},
                        "edge" + std::to_string(e.index) + ".log");
  }

  void block_direct_udp(int i) {
    // Only the supernode may be reached over UDP; every edge-to-edge datagram is dropped.
    const std::string net = "10.210.0.0/24", sn = NetnsLab::supernode_ip();
    using Args = std::vector<std::string>;
    for (const Args& rule : {Args{"iptables", "-A", "OUTPUT", "-p", "udp", "-d", sn, "-j", "ACCEPT"},
                             Args{"iptables", "-A", "OUTPUT", "-p", "udp", "-d", net, "-j", "DROP"},
                             Args{"iptables", "-A", "INPUT", "-p", "udp", "-s", sn, "-j", "ACCEPT"},
                             Args{"iptables", "-A", "INPUT", "-p", "udp", "-s", net, "-j", "DROP"}}) {
      const RunResult r = lab_->exec(lab_->ns(i), rule);
      ASSERT_EQ(r.status, 0) << r.output;
    }
  }

  void answer_broadcast_pings(int i) {
    const RunResult r = lab_->exec(lab_->ns(i), {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_broadcasts=0"});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Any answer out of three counts: the first may wait for address resolution through the relay.
  bool ping(int from, const std::string& to) {
    return lab_->exec(lab_->ns(from), {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", to}).status == 0;
  }

  // Addresses that answered a ping to a group address.
  std::set<std::string> responders(int from, const std::string& group, bool broadcast) {
    std::vector<std::string> cmd = {"ping", "-n", "-c", "5", "-i", "0.3", "-w", "4", "-I", IFACE};
    if (broadcast)
      cmd.push_back("-b");
    cmd.push_back(group);
    const RunResult r = lab_->exec(lab_->ns(from), cmd);
    std::set<std::string> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("bytes from ");
      if (at == std::string::npos)
        continue;
      const auto start = at + 11;
      out.insert(line.substr(start, line.find(':', start) - start));
    }
    out.erase(overlay_ip(from));  // the sender answers itself too
    return out;
  }

  // ip4addr -> mode, from the edge's management port.
  std::map<std::string, std::string> paths(int i) {
    std::map<std::string, std::string> out;
    for (const auto& l : lab_->mgmt(lab_->ns(i), 5644, "r orvane edges\n")) {
      const auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("_type", "") == "row") {
        const std::string ip = j.value("ip4addr", "");
        out[ip.substr(0, ip.find('/'))] = j.value("mode", "");
      }
    }
    return out;
  }

  // Sends 3 MB of pseudo-random bytes over TCP and compares digests on both ends.
  bool tcp_transfer_intact(int from, int to) {
    static int serial = 0;
    const std::string log = "tcp" + std::to_string(serial++) + ".log";
    const std::string gen =
        "import hashlib,random\n"
        "r=random.Random(7)\n"
        "data=r.randbytes(3_000_000)\n";
    const pid_t server =
        lab_->spawn(lab_->ns(to),
                    {"python3", "-c",
                     "import socket,hashlib\n"
                     "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                     "s.bind(('" +
                         overlay_ip(to) +
                         "',9400));s.listen(1);s.settimeout(20)\n"
                         "c,_=s.accept();c.settimeout(20);h=hashlib.sha256();n=0\n"
                         "while True:\n d=c.recv(1<<20)\n if not d: break\n h.update(d);n+=len(d)\n"
                         "print('got',n,h.hexdigest(),flush=True)\n"},
                    {}, log);
    const RunResult sent = lab_->exec(
        lab_->ns(from),
        {"python3", "-c",
         gen +
             "import socket,time\n"
             "for _ in range(50):\n"
             " try:\n  s=socket.create_connection(('" +
             overlay_ip(to) +
             "',9400),timeout=20);break\n"
             " except OSError: time.sleep(0.1)\n"
             "s.sendall(data);s.close()\nprint('sent',len(data),hashlib.sha256(data).hexdigest())\n"});
    lab_->stop(server, 0, 25'000);  // signal 0: only waits for the server to finish
    const std::string got = lab_->log(log);
    const auto digest = [](const std::string& text, const std::string& word) {
      const auto at = text.find(word + " ");
      return at == std::string::npos ? std::string() : text.substr(at + word.size() + 1);
    };
    const std::string sent_line = digest(sent.output, "sent");
    const std::string got_line = digest(got, "got");
    EXPECT_FALSE(sent_line.empty()) << sent.output;
    return !sent_line.empty() && sent_line.substr(0, 72) == got_line.substr(0, 72);
  }

  bool interface_exists(int i) { return lab_->exec(lab_->ns(i), {"ip", "link", "show", IFACE}).status == 0; }

  std::string logs(int i) { return lab_->log("edge" + std::to_string(i) + ".log"); }

  // The UDP port an edge picked, from its start-up line.
  int edge_port(int i) {
    int port = 0;
    eventually(
        [&] {
          const std::string l = logs(i);
          const auto at = l.find("; udp port ");
          if (at != std::string::npos)
            port = std::atoi(l.c_str() + at + 11);
          return port > 0;
        },
        SETTLE_MS);
    return port;
  }

  // The rows of a management command: an edge's (port 5644) or the supernode's (5645, in the hub).
  std::vector<nlohmann::json> rows(const std::string& ns, int port, const std::string& cmd) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lab_->mgmt(ns, port, "r t " + cmd + "\n")) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("_type", "") == "row")
        out.push_back(std::move(j));
    }
    return out;
  }
  // One counter of an edge's "dropped" packetstats row (-1 when unreadable).
  std::int64_t edge_drops(int i, const std::string& field) {
    for (const auto& r : rows(lab_->ns(i), 5644, "packetstats"))
      if (r.value("type", "") == "dropped")
        return r.value(field, std::int64_t{-1});
    return -1;
  }
  std::int64_t supernode_stat(const std::string& field) {
    for (const auto& r : rows(lab_->hub(), 5645, "packetstats"))
      return r.value(field, std::int64_t{-1});
    return -1;
  }
  // Received packets of the overlay interface in namespace i.
  std::int64_t tap_rx_packets(int i) {
    const RunResult r =
        lab_->exec(lab_->ns(i), {"cat", "/sys/class/net/" + std::string(IFACE) + "/statistics/rx_packets"});
    return r.status == 0 ? std::atoll(r.output.c_str()) : -1;
  }

  std::unique_ptr<NetnsLab> lab_;
  pid_t sn_pid_ = -1;
};

}  // namespace orvane::edge::testing
