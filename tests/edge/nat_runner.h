// Two edges and a supernode in a NAT lab: start them, and watch which path the edges settle on and
// how long that takes. Shared by the end-to-end suite and the matrix tool in bench/.
#pragma once

#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns_lab.h"

namespace orvane::edge::testing {

struct Daemons {
  std::string edge;
  std::string supernode;
};

inline std::string lab_overlay_ip(int i) {
  return "100.64.0." + std::to_string(10 + i);
}

inline std::string edge_log(int i) {
  return "edge" + std::to_string(i) + ".log";
}

// What a pair of edges settled on.
struct Settled {
  std::string mode_a, mode_b;  // each one's row about the other: "p2p", "pSp" or "" (none)
  std::string via_a;           // where a reaches b
  double seconds = -1;         // from the start until both said p2p, or until both gave up punching
  bool timed_out = false;
};

class PairRun {
 public:
  // ipv6_supernode: edge a registers with the supernode over IPv6.
  PairRun(NetnsLab& lab, Daemons bins, int a, int b, std::string community, bool ipv6_supernode = false)
      : lab_(lab),
        bins_(std::move(bins)),
        a_(a),
        b_(b),
        community_(std::move(community)),
        v6_sn_(ipv6_supernode) {}

  pid_t start_supernode() {
    return lab_.spawn(lab_.hub(), {bins_.supernode, "-p", "7654", "-f"}, {},
                      "supernode-" + community_ + ".log");
  }

  // Both edges with the client's command line, each on its lab port.
  void start_edges() {
    start_ = std::chrono::steady_clock::now();
    for (int i : {a_, b_}) {
      const bool v6 = v6_sn_ && i == a_;
      const std::string sn =
          v6 ? "[" + NetnsLab::supernode_ip6() + "]:7654" : NetnsLab::supernode_ip() + ":7654";
      pids_.push_back(
          lab_.spawn(lab_.ns(i),
                     {bins_.edge, "-c", community_, "-A3", "-a", "static:" + lab_overlay_ip(i) + "/16", "-l",
                      sn, "-d", "ovl0", "-E", "-f", "-p", std::to_string(NetnsLab::edge_port(i))},
                     {{"N2N_KEY", "nat-lab-secret"}}, edge_log(i)));
    }
  }

  // i's management row about j (null when it lists none).
  nlohmann::json row(int i, int j) {
    for (const auto& l : lab_.mgmt(lab_.ns(i), 5644, "r orvane edges\n")) {
      auto r = nlohmann::json::parse(l, nullptr, false);
      if (r.is_object() && r.value("_type", "") == "row" &&
          r.value("ip4addr", "") == lab_overlay_ip(j) + "/16")
        return r;
    }
    return nullptr;
  }
  std::string mode(int i, int j) {
    const auto r = row(i, j);
    return r.is_object() ? r.value("mode", "") : "";
  }

  bool gave_up(int i) { return lab_.log(edge_log(i)).find("no direct path yet") != std::string::npos; }

  // Polls until both rows say p2p, or both edges have spent their fast punching rounds.
  Settled settle(int timeout_ms) {
    Settled s;
    const auto deadline = start_ + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      s.mode_a = mode(a_, b_);
      s.mode_b = mode(b_, a_);
      const bool direct = s.mode_a == "p2p" && s.mode_b == "p2p";
      if (direct || (gave_up(a_) && gave_up(b_) && !s.mode_a.empty() && !s.mode_b.empty()))
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        s.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const auto r = row(a_, b_);
    s.via_a = r.is_object() ? r.value("sockaddr", "") : "";
    return s;
  }

  // Three pings over the overlay from a to b; any answer counts.
  bool ping() {
    return lab_.exec(lab_.ns(a_), {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", lab_overlay_ip(b_)})
               .status == 0;
  }

  void stop_edges() {
    for (pid_t p : pids_)
      lab_.stop(p, SIGTERM, 5'000);
    pids_.clear();
  }

 private:
  NetnsLab& lab_;
  Daemons bins_;
  int a_, b_;
  std::string community_;
  bool v6_sn_;
  std::chrono::steady_clock::time_point start_{};
  std::vector<pid_t> pids_;
};

}  // namespace orvane::edge::testing
