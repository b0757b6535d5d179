// Which direct paths an edge tries and settles on: LAN addresses behind one NAT, IPv6, predicted
// ports, and what it never aims at.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "edge/engine/edge_engine.h"
#include "tests/edge/engine_world.h"

namespace orvane::edge {
namespace {

using testing::EdgeNode;
using testing::frame;
using testing::ip;
using testing::World;

Endpoint v6(const char* text, std::uint16_t port) {
  return Endpoint::ipv6(*parse_ip6(text), port);
}

std::optional<PeerView> row_for(const EdgeNode& n, std::uint32_t overlay) {
  for (const PeerView& v : n.engine->peers())
    if (v.ip4 == overlay)
      return v;
  return std::nullopt;
}

// Every datagram the network carried, as (from, to), while still applying `drop`.
struct Recorder {
  std::vector<std::pair<Endpoint, Endpoint>> seen;
  std::function<bool(const Endpoint&, const Endpoint&)> drop = [](auto&, auto&) { return false; };
  auto hook() {
    return [this](const Endpoint& from, const Endpoint& to) {
      seen.push_back({from, to});
      return drop(from, to);
    };
  }
  std::size_t sent_to(const Endpoint& to) const {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](auto& p) { return p.second == to; }));
  }
};

void report_addresses(World& w, EdgeNode& n) {
  std::vector<Endpoint> own;
  if (n.lan.valid())
    own.push_back(n.lan);
  if (n.v6.valid())
    own.push_back(n.v6);
  n.engine->set_local_candidates(own, w.now);
}

// Two edges behind one NAT (one public address, two ports), on one LAN behind it.
struct OneNat {
  World w;
  Recorder net;
  EdgeNode& a = w.add({.host = 1});
  EdgeNode& b = w.add({.host = 2, .port = 40002});
  explicit OneNat(bool hairpin) {
    a.ep = Endpoint{ip(203, 0, 113, 5), 61001};
    b.ep = Endpoint{ip(203, 0, 113, 5), 61002};
    a.lan = Endpoint{ip(192, 168, 1, 10), 40000};
    b.lan = Endpoint{ip(192, 168, 1, 11), 40002};
    const Endpoint pa = a.ep, pb = b.ep, sn = w.sn_ep;
    // Without hairpinning the router drops what its own members send to its public address.
    net.drop = [=](const Endpoint& from, const Endpoint& to) {
      return !hairpin && !(from == sn) && (to == pa || to == pb);
    };
    w.firewall = net.hook();
    report_addresses(w, a);
    report_addresses(w, b);
  }
};

TEST(EdgePaths, PeersBehindOneNatTalkOverTheirLan) {
  for (bool hairpin : {false, true}) {
    OneNat n(hairpin);
    n.w.advance(3'000);
    for (auto [x, y] : {std::pair{&n.a, &n.b}, {&n.b, &n.a}}) {
      const auto row = row_for(*x, y->engine->config().ip4);
      ASSERT_TRUE(row) << hairpin;
      EXPECT_TRUE(row->p2p) << "hairpin " << hairpin;
      EXPECT_EQ(row->sockaddr, y->lan) << "hairpin " << hairpin << ": the LAN path wins";
    }
    const std::size_t relayed = n.w.sn_seen.size();
    const auto f = frame(n.b.mac(), n.a.mac());
    n.a.engine->on_tap_frame(f, n.w.now);
    n.w.deliver();
    EXPECT_EQ(std::count(n.b.io.tap.begin(), n.b.io.tap.end(), f), 1);
    EXPECT_EQ(n.w.sn_seen.size(), relayed) << "frames go over the LAN, not the relay";
  }
}

TEST(EdgePaths, DualStackPrefersIpv6AndIpv6AloneIsEnough) {
  for (bool ipv4_blocked : {false, true}) {
    World w;
    Recorder net;
    auto& a = w.add({.host = 1});
    auto& b = w.add({.host = 2, .port = 40002});
    a.v6 = v6("2001:db8:210::11", 40000);
    b.v6 = v6("2001:db8:210::12", 40002);
    const Endpoint sn = w.sn_ep;
    net.drop = [=](const Endpoint& from, const Endpoint& to) {
      return ipv4_blocked && !from.v6 && !(from == sn) && !(to == sn);
    };
    w.firewall = net.hook();
    report_addresses(w, a);
    report_addresses(w, b);
    w.advance(3'000);
    const auto row = row_for(a, b.engine->config().ip4);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->p2p) << ipv4_blocked;
    EXPECT_EQ(row->sockaddr, b.v6) << ipv4_blocked;
    EXPECT_EQ(row_for(b, a.engine->config().ip4)->sockaddr, a.v6) << ipv4_blocked;
  }
}

TEST(EdgePaths, AnIpv4PathGivesWayToIpv6ButNotTheOtherWay) {
  World w;
  Recorder net;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  a.v6 = v6("2001:db8:210::11", 40000);
  b.v6 = v6("2001:db8:210::12", 40002);
  bool v6_down = true;
  net.drop = [&](const Endpoint& from, const Endpoint&) { return v6_down && from.v6; };
  w.firewall = net.hook();
  report_addresses(w, a);
  report_addresses(w, b);
  w.advance(1'000);
  ASSERT_TRUE(row_for(a, b.engine->config().ip4)->p2p);
  EXPECT_EQ(row_for(a, b.engine->config().ip4)->sockaddr, b.ep);
  v6_down = false;
  w.advance(3'000);
  EXPECT_EQ(row_for(a, b.engine->config().ip4)->sockaddr, b.v6) << "IPv6 took over within the fast rounds";
  // A late PONG over IPv4 does not pull the path back.
  w.advance(timing::P2P_PING_MS * 3);
  EXPECT_EQ(row_for(a, b.engine->config().ip4)->sockaddr, b.v6);
}

TEST(EdgePaths, ReportedAddressesAreTriedOnlyWhenTheyCanBeRight) {
  struct Case {
    const char* what;
    bool same_public;  // both behind one public address
    bool same_key;     // the peer proves the key
    bool own_ipv6;     // this edge has IPv6 itself
    bool lan_tried, v6_tried;
  };
  const Case cases[] = {
      {"member behind the same NAT, both with IPv6", true, true, true, true, true},
      {"member behind another NAT", false, true, true, false, true},
      {"member with IPv6 when this edge has none", false, true, false, false, false},
      {"stranger with the community id behind the same NAT", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    World w;
    Recorder net;
    auto& a = w.add({.host = 1});
    auto& b = w.add({.key = c.same_key ? "correct horse" : "another key", .host = 2, .port = 40002});
    a.ep = Endpoint{ip(203, 0, 113, 5), 61001};
    b.ep = Endpoint{ip(c.same_public ? 203 : 198, 0, 113, 5), 61002};
    b.lan = Endpoint{ip(10, 99, 0, 1), 53};  // anything b claims to be
    b.v6 = v6("2001:db8:99::1", 53);
    if (c.own_ipv6)
      a.v6 = v6("2001:db8:210::11", 40000);
    net.drop = [sn = w.sn_ep](const Endpoint& from, const Endpoint& to) {
      return !(from == sn) && !(to == sn);
    };
    w.firewall = net.hook();
    report_addresses(w, a);
    report_addresses(w, b);
    w.advance(12'000);
    EXPECT_EQ(net.sent_to(b.lan) > 0, c.lan_tried) << c.what;
    EXPECT_EQ(net.sent_to(b.v6) > 0, c.v6_tried) << c.what;
  }
}

TEST(EdgePaths, PredictedPortsStayWithinTheirBudget) {
  EXPECT_EQ(predicted_endpoints(Endpoint{ip(203, 0, 113, 5), 1000}, 1, 2),
            (std::vector<Endpoint>{{ip(203, 0, 113, 5), 1001}, {ip(203, 0, 113, 5), 1002}}));
  EXPECT_TRUE(predicted_endpoints(Endpoint{ip(203, 0, 113, 5), 65535}, 1, 4).empty()) << "no port past 65535";
  EXPECT_TRUE(predicted_endpoints(v6("2001:db8::1", 1000), 1, 4).empty()) << "IPv6 needs no prediction";

  World w;
  Recorder net;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  const Endpoint sn = w.sn_ep;
  net.drop = [=](const Endpoint& from, const Endpoint& to) { return !(from == sn) && !(to == sn); };
  w.firewall = net.hook();
  w.advance(60'000);
  std::set<std::uint16_t> probed;
  std::size_t probes = 0;
  for (const auto& [from, to] : net.seen) {
    if (from == a.ep && to.addr == b.ep.addr && to.port != b.ep.port) {
      probed.insert(to.port);
      ++probes;
    }
  }
  EXPECT_EQ(probes, static_cast<std::size_t>(timing::PREDICTED_PROBES))
      << "each predicted port once, then no more";
  EXPECT_EQ(*probed.begin(), b.ep.port + 1);
  EXPECT_EQ(*probed.rbegin(), b.ep.port + timing::PREDICTED_PROBES);
  EXPECT_FALSE(row_for(a, b.engine->config().ip4)->p2p);
}

TEST(EdgePaths, APeerAnsweringFromAPredictedPortGoesDirect) {
  // b sits behind a NAT that maps each new destination to the next port: toward a it appears at
  // its supernode port + 1, and only a datagram to that port reaches it from a. a's NAT lets in
  // only what comes from an endpoint a has sent to.
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  const Endpoint sn = w.sn_ep, a_ep = a.ep, b_sn = b.ep;
  const Endpoint b_to_a{b.ep.addr, static_cast<std::uint16_t>(b.ep.port + 1)};
  std::set<std::pair<std::uint32_t, std::uint16_t>> a_sent_to;
  w.firewall = [&, sn, a_ep, b_sn](const Endpoint& from, const Endpoint& to) {
    if (from == sn || to == sn)
      return false;
    if (from == a_ep)
      a_sent_to.insert({to.addr, to.port});
    if (to == a_ep && !a_sent_to.count({from.addr, from.port}))
      return true;
    return to == b_sn || from == b_sn;  // the supernode's mapping serves only the supernode
  };
  w.advance(400);
  // From here on b's direct datagrams leave from b_to_a, and b receives there.
  b.lan = b_to_a;  // reachable at the predicted port; its datagrams to a's public address leave from it
  w.advance(6'000);
  const auto row = row_for(a, b.engine->config().ip4);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->p2p);
  EXPECT_EQ(row->sockaddr, b_to_a);
}

}  // namespace
}  // namespace orvane::edge
