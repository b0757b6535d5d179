// The real edge and supernode processes in network namespaces.
#include "tests/edge/overlay_fixture.h"

namespace orvane::edge::testing {
namespace {

TEST_F(Overlay, UnicastGroupTrafficAndPathsAcrossFourEdges) {
  build(4);
  // 0, 1, 2 reach each other directly; 2 does not accept multicast; 3 may reach only the supernode.
  std::vector<EdgeRun> e = {{0}, {1}, {2, false}, {3, true, true}};
  ASSERT_NO_FATAL_FAILURE(block_direct_udp(3));
  for (int i = 0; i < 4; ++i)
    ASSERT_NO_FATAL_FAILURE(answer_broadcast_pings(i));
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
  // Both still run, and each refused the other's packets for their tags.
  for (auto& x : e) {
    EXPECT_TRUE(lab_->alive(x.pid)) << x.index;
    EXPECT_TRUE(eventually([&] { return edge_drops(x.index, "auth") > 0; }, SETTLE_MS))
        << x.index << ": " << edge_drops(x.index, "auth");
  }
}

TEST_F(Overlay, StopRestartAndSupernodeRestart) {
  build(3);
  std::vector<EdgeRun> e = {{0}, {1}, {2, true, true}};
  ASSERT_NO_FATAL_FAILURE(block_direct_udp(2));
  start_supernode();
  for (auto& x : e)
    start_edge(x);
  ASSERT_TRUE(
      eventually([&] { return paths(0)[overlay_ip(1)] == "p2p" && ping(2, overlay_ip(0)); }, SETTLE_MS))
      << logs(0) << logs(2);

  // The client's stray-edge pattern finds the daemon by its interface. "ip netns exec" changes only
  // the network namespace, so the pattern matches every edge on the host: only the exact process
  // id says whether this one is among them.
  const auto stray_pids = [&] {
    const RunResult found = lab_->exec(lab_->ns(1), {"pgrep", "-f", std::string("edge .* -d ") + IFACE});
    std::set<pid_t> pids;
    std::istringstream in(found.output);
    for (pid_t p; in >> p;)
      pids.insert(p);
    return pids;
  };
  EXPECT_TRUE(stray_pids().count(e[1].pid)) << "the pattern finds the running edge";

  // SIGTERM: exit 0 and the interface is gone.
  EXPECT_EQ(lab_->stop(e[1].pid, SIGTERM, 5'000), std::optional<int>(0));
  EXPECT_FALSE(stray_pids().count(e[1].pid)) << "the stopped edge is gone from the process list";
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

// Run by ctest as the cleanup of every lab suite, so a time-out leaves nothing for long.
TEST(EdgeLab, SweepRemovesWhatDeadLabsLeft) {
  if (auto why = NetnsLab::unavailable())
    GTEST_SKIP() << *why;
  NetnsLab::sweep_stale();
  const RunResult list = run({"ip", "netns", "list"});
  std::istringstream in(list.output);
  for (std::string name; in >> name;) {
    if (name.rfind("oe", 0) != 0 || name.find('x') == std::string::npos)
      continue;
    const std::string owner = name.substr(2, name.find('x') - 2);
    if (owner.find_first_not_of("0123456789") != std::string::npos)
      continue;
    EXPECT_EQ(::kill(std::stoi(owner), 0), 0) << name << " outlived its test process";
  }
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
