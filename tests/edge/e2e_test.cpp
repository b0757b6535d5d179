// The real edge and supernode processes in network namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <sstream>

#include "tests/support/netns_lab.h"

namespace orvane::edge::testing {
namespace {

constexpr const char* IFACE = "ovl0";
constexpr const char* KEY = "e2e-shared-secret";
constexpr int SETTLE_MS = 20'000;

std::string overlay_ip(int i) {
  return "100.64.0." + std::to_string(10 + i);
}

struct EdgeRun {
  int index;
  bool multicast = true;
  bool blocked = false;
  std::string key = KEY;
  std::string mac;  // empty: the daemon's own choice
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
    std::vector<std::string> a = {EDGE_BIN,   "-c",
                                  "e2e-room", "-A3",
                                  "-a",       "static:" + overlay_ip(e.index) + "/16",
                                  "-l",       NetnsLab::supernode_ip() + ":7654",
                                  "-d",       IFACE};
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

  std::unique_ptr<NetnsLab> lab_;
  pid_t sn_pid_ = -1;
};

TEST_F(Overlay, UnicastGroupTrafficAndPathsAcrossFourEdges) {
  build(4);
  // 0, 1, 2 reach each other directly; 2 does not accept multicast; 3 may reach only the supernode.
  std::vector<EdgeRun> e = {{0}, {1}, {2, false}, {3, true, true}};
  block_direct_udp(3);
  for (int i = 0; i < 4; ++i)
    answer_broadcast_pings(i);
  start_supernode();
  for (auto& x : e)
    start_edge(x);

  const auto settled = [&] {
    auto p0 = paths(0), p3 = paths(3);
    return p0[overlay_ip(1)] == "p2p" && p0[overlay_ip(2)] == "p2p" && p0[overlay_ip(3)] == "pSp" &&
           p3.size() == 3 && p3[overlay_ip(0)] == "pSp" && paths(1)[overlay_ip(2)] == "p2p";
  };
  ASSERT_TRUE(eventually(settled, SETTLE_MS)) << logs(0) << logs(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(paths(i)[overlay_ip(3)], "pSp") << "edge " << i << " reaches the blocked edge by relay";
  }

  for (auto [from, to] : {std::pair{0, 1}, {1, 2}, {0, 3}, {3, 2}}) {
    EXPECT_TRUE(ping(from, overlay_ip(to))) << from << " -> " << to;
  }
  EXPECT_EQ(paths(0)[overlay_ip(3)], "pSp") << "traffic to the blocked edge flowed, still by relay";

  const std::set<std::string> everyone = {overlay_ip(1), overlay_ip(2), overlay_ip(3)};
  EXPECT_EQ(responders(0, "100.64.255.255", true), everyone) << "L2 broadcast reaches every edge";
  const std::set<std::string> with_multicast = {overlay_ip(1), overlay_ip(3)};
  EXPECT_EQ(responders(0, "224.0.0.1", false), with_multicast) << "multicast only with -E";

  // Bulk TCP in both directions, direct and relayed, arrives intact.
  for (auto [from, to] : {std::pair{0, 1}, {1, 0}, {0, 3}}) {
    EXPECT_TRUE(tcp_transfer_intact(from, to)) << from << " -> " << to;
  }

  for (auto& x : e)
    EXPECT_TRUE(lab_->alive(x.pid)) << x.index;
  EXPECT_EQ(logs(0).find(KEY), std::string::npos) << "the key is never logged";
  EXPECT_NE(logs(0).find("key from N2N_KEY"), std::string::npos) << logs(0);
}

TEST_F(Overlay, WrongKeyGivesNoConnectivity) {
  build(2);
  std::vector<EdgeRun> e = {{0}, {1}};
  e[1].key = "some-other-secret";
  start_supernode();
  for (auto& x : e)
    start_edge(x);
  // Both register (the supernode never sees keys), yet nothing opens on either side.
  ASSERT_TRUE(eventually(
      [&] {
        return lab_->log("supernode.log").find(overlay_ip(1)) != std::string::npos &&
               lab_->log("supernode.log").find(overlay_ip(0)) != std::string::npos;
      },
      SETTLE_MS));
  EXPECT_FALSE(ping(0, overlay_ip(1)));
  EXPECT_FALSE(ping(1, overlay_ip(0)));
  EXPECT_TRUE(paths(0).empty());
  EXPECT_TRUE(paths(1).empty());
}

TEST_F(Overlay, StopRestartAndSupernodeRestart) {
  build(3);
  std::vector<EdgeRun> e = {{0}, {1}, {2, true, true}};
  block_direct_udp(2);
  start_supernode();
  for (auto& x : e)
    start_edge(x);
  ASSERT_TRUE(
      eventually([&] { return paths(0)[overlay_ip(1)] == "p2p" && ping(2, overlay_ip(0)); }, SETTLE_MS))
      << logs(0) << logs(2);

  // The client's stray-edge pattern finds the daemon by its interface.
  const RunResult found = lab_->exec(lab_->ns(1), {"pgrep", "-f", std::string("edge .* -d ") + IFACE});
  EXPECT_EQ(found.status, 0) << found.output;

  // SIGTERM: exit 0 and the interface is gone.
  EXPECT_EQ(lab_->stop(e[1].pid, SIGTERM, 5'000), std::optional<int>(0));
  EXPECT_FALSE(interface_exists(1));
  EXPECT_FALSE(ping(0, overlay_ip(1)));

  // Restarted with the same command line, it is usable again within seconds.
  start_edge(e[1]);
  EXPECT_TRUE(eventually([&] { return ping(0, overlay_ip(1)) && ping(1, overlay_ip(0)); }, SETTLE_MS))
      << logs(1);
  EXPECT_TRUE(eventually([&] { return paths(0)[overlay_ip(1)] == "p2p"; }, SETTLE_MS));

  // Restarted with another MAC address: the others follow it as quickly.
  ASSERT_EQ(lab_->stop(e[1].pid, SIGTERM, 5'000), std::optional<int>(0));
  e[1].mac = "02:5e:00:00:00:21";
  start_edge(e[1]);
  EXPECT_TRUE(eventually([&] { return ping(0, overlay_ip(1)) && ping(2, overlay_ip(1)); }, SETTLE_MS))
      << logs(1);

  // A restarted supernode is re-joined; the relayed edge works again.
  EXPECT_EQ(lab_->stop(sn_pid_, SIGTERM, 5'000), std::optional<int>(0));
  start_supernode();
  EXPECT_TRUE(eventually([&] { return ping(2, overlay_ip(0)) && ping(1, overlay_ip(2)); }, 25'000))
      << logs(2);
  EXPECT_EQ(paths(2)[overlay_ip(0)], "pSp");
}

TEST_F(Overlay, InterfaceDeletedUnderTheDaemonEndsIt) {
  build(1);
  std::vector<EdgeRun> e = {{0}};
  start_supernode();
  start_edge(e[0]);
  ASSERT_TRUE(eventually([&] { return interface_exists(0); }, SETTLE_MS));
  ASSERT_EQ(lab_->exec(lab_->ns(0), {"ip", "link", "del", IFACE}).status, 0);
  // It must end (not spin on a dead descriptor), and say why.
  EXPECT_EQ(lab_->stop(e[0].pid, 0, 10'000), std::optional<int>(1));
  EXPECT_NE(logs(0).find("went away"), std::string::npos) << logs(0);
}

TEST(EdgeProcess, BadUsageExitsNonZeroWithOneLine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<std::string> ok = {"-c", "r",   "-A3", "-a", "static:10.9.0.1/16", "-l", "127.0.0.1:7654",
                                       "-d", "ovlx"};
  auto plus = [&](std::vector<std::string> extra) {
    auto a = ok;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Case cases[] = {{"no key", ok, "key"},
                        {"unknown option", plus({"-k", "x", "-Y"}), "unknown option"},
                        {"other cipher", plus({"-k", "x", "-A1"}), "AES"},
                        {"no supernode", {"-c", "r", "-k", "x", "-a", "10.0.0.1", "-d", "t"}, "supernode"}};
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "-u", "N2N_KEY", EDGE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << ": " << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.what << ": " << r.output;
  }
}

TEST(EdgeProcess, MissingTunDeviceExitsOneNamingTheCause) {
  if (auto why = NetnsLab::unavailable())
    GTEST_SKIP() << *why;
  // A private mount namespace where /dev/net is empty: as on a machine without the tun driver.
  const RunResult r = run({"unshare", "-m", "sh", "-c",
                           "mount -t tmpfs none /dev/net && N2N_KEY=k exec \"$0\" -c r -A3 -a "
                           "static:10.9.0.1 -l 127.0.0.1:7654 -d ovlmissing",
                           EDGE_BIN});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("/dev/net/tun"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ovlmissing"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace orvane::edge::testing
