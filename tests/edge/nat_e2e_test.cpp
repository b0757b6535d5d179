// Edges behind Linux NATs of each kind, and over IPv6: the path they settle on, whether traffic
// flows, and whether a direct path outlives the NAT's mapping timeout. One row per behaviour; the
// full matrix with times is bench/edge/nat_matrix.sh.
#include <gtest/gtest.h>

#include "tests/edge/nat_runner.h"

namespace orvane::edge::testing {
namespace {

const Daemons BINS{EDGE_BIN, SUPERNODE_BIN};
constexpr int SETTLE_MS = 30'000;

class NatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable())
      GTEST_SKIP() << *why;
  }
};

TEST_F(NatLab, PairsThatCanGoDirectDo) {
  struct Row {
    const char* what;
    std::vector<NatConfig> nats;
    std::vector<EdgeSite> sites;
    const char* via_prefix;  // where a must reach b
  };
  const Row rows[] = {
      {"port-restricted and port-restricted",
       {{NatKind::PortRestricted}, {NatKind::PortRestricted}},
       {{0}, {1}},
       "10.210.0.101:"},
      {"symmetric and address-restricted",
       {{NatKind::Symmetric}, {NatKind::AddressRestricted}},
       {{0}, {1}},
       "10.210.0.101:"},
      // The symmetric side's extra sockets meet the other side's probes at random ports.
      {"port-restricted and symmetric",
       {{NatKind::PortRestricted}, {NatKind::Symmetric}},
       {{0}, {1}},
       "10.210.0.101:"},
      {"one NAT without hairpin", {{NatKind::PortRestricted}}, {{0}, {0}}, "192.168.10.11:"},
      {"one NAT with hairpin", {{NatKind::PortRestricted, true}}, {{0}, {0}}, "192.168.10.11:"},
  };
  for (const Row& r : rows) {
    NetnsLab lab(r.nats, r.sites);
    PairRun run(lab, BINS, 0, 1, "nat-room");
    run.start_supernode();
    run.start_edges();
    const Settled s = run.settle(SETTLE_MS);
    EXPECT_EQ(s.mode_a, "p2p") << r.what << lab.log(edge_log(0));
    EXPECT_EQ(s.mode_b, "p2p") << r.what << lab.log(edge_log(1));
    EXPECT_EQ(s.via_a.rfind(r.via_prefix, 0), 0u) << r.what << ": " << s.via_a;
    EXPECT_TRUE(run.ping()) << r.what << lab.log(edge_log(0)) << lab.log(edge_log(1));
    EXPECT_EQ(run.mode(0, 1), "p2p") << r.what << ": traffic kept the direct path";
  }
}

TEST_F(NatLab, TwoSymmetricNatsStayOnTheRelayAndCarryTraffic) {
  NetnsLab lab({{NatKind::Symmetric}, {NatKind::Symmetric}}, {{0}, {1}});
  PairRun run(lab, BINS, 0, 1, "nat-room");
  run.start_supernode();
  run.start_edges();
  const Settled s = run.settle(SETTLE_MS);
  ASSERT_FALSE(s.timed_out) << lab.log(edge_log(0));
  EXPECT_EQ(s.mode_a, "pSp");
  EXPECT_EQ(s.mode_b, "pSp");
  EXPECT_TRUE(run.ping());
  EXPECT_EQ(run.mode(0, 1), "pSp") << "the row tells the truth while relayed traffic flows";
}

TEST_F(NatLab, DirectPathOutlivesAShortNatTimeoutWhileIdle) {
  constexpr int NAT_TIMEOUT_S = 30;
  constexpr int IDLE_S = 40;  // longer than one mapping lifetime; the 3-minute run is in the matrix tool
  NetnsLab lab({{NatKind::PortRestricted, false, NAT_TIMEOUT_S}}, {{0}, {-1}});
  const RunResult t =
      lab.exec(lab.nat_ns(0), {"sysctl", "-n", "net.netfilter.nf_conntrack_udp_timeout_stream"});
  ASSERT_EQ(std::atoi(t.output.c_str()), NAT_TIMEOUT_S) << t.output;
  PairRun run(lab, BINS, 0, 1, "nat-room");
  run.start_supernode();
  run.start_edges();
  const Settled s = run.settle(SETTLE_MS);
  ASSERT_EQ(s.mode_a, "p2p") << lab.log(edge_log(0));
  ASSERT_EQ(s.mode_b, "p2p") << lab.log(edge_log(1));
  // No overlay traffic: only the edges' own keep-alives cross the NAT. Every look must find p2p.
  int looks = 0, direct = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(IDLE_S);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ++looks;
    direct += run.mode(0, 1) == "p2p" && run.mode(1, 0) == "p2p";
  }
  EXPECT_EQ(direct, looks);
  EXPECT_TRUE(run.ping());
  EXPECT_EQ(lab.log(edge_log(0)).find("direct path lost"), std::string::npos) << lab.log(edge_log(0));
}

TEST_F(NatLab, Ipv6GoesDirectWhereIpv4CannotAndIsPreferredWhereBothCan) {
  struct Row {
    const char* what;
    EdgeSite site;
    bool ipv6_supernode;
  };
  const Row rows[] = {
      {"IPv6 only between the edges", {-1, true, false}, false},
      {"dual stack, one registered over IPv6", {-1, true, true}, true},
  };
  for (const Row& r : rows) {
    NetnsLab lab({}, {r.site, r.site});
    PairRun run(lab, BINS, 0, 1, "nat-room", r.ipv6_supernode);
    run.start_supernode();
    run.start_edges();
    const Settled s = run.settle(SETTLE_MS);
    EXPECT_EQ(s.mode_a, "p2p") << r.what << lab.log(edge_log(0));
    EXPECT_EQ(s.mode_b, "p2p") << r.what << lab.log(edge_log(1));
    EXPECT_EQ(s.via_a, "[" + lab.underlay_ip6(1) + "]:" + std::to_string(NetnsLab::edge_port(1))) << r.what;
    EXPECT_TRUE(run.ping()) << r.what;
    if (r.ipv6_supernode) {
      EXPECT_NE(lab.log("supernode-nat-room.log").find("registered from [" + lab.underlay_ip6(0) + "]"),
                std::string::npos)
          << lab.log("supernode-nat-room.log");
    }
  }
}

}  // namespace
}  // namespace orvane::edge::testing
