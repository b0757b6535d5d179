// The birthday search between a port-restricted NAT that keeps ports and a symmetric NAT that gives
// every destination a random port: who plays which part, the ports it probes, and the search
// itself in the fake network with both NATs simulated.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/edge/engine_world.h"

namespace orvane::edge::testing {
namespace {

TEST(EdgeBirthdayRole, FollowsWhichSideKeptItsPort) {
  const Endpoint kept{ip(192, 0, 2, 11), 40000};
  const Endpoint changed{ip(192, 0, 2, 12), 61000};
  const std::vector<Endpoint> local_40000 = {Endpoint{ip(192, 168, 1, 5), 40000}};
  const std::vector<Endpoint> only_v6 = {
      Endpoint::ipv6(Ip6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000)};
  struct Row {
    const char* what;
    Endpoint own;
    std::uint16_t own_port;
    Endpoint peer;
    std::vector<Endpoint> peer_reported;
    BirthdayRole want;
  };
  const Row rows[] = {
      {"own NAT kept the port, the peer's changed it", kept, 40000, changed, local_40000,
       BirthdayRole::Spray},
      {"own NAT changed the port, the peer's kept it", changed, 40000, kept, local_40000,
       BirthdayRole::Scatter},
      {"both kept their ports: plain punching does", kept, 40000, Endpoint{ip(192, 0, 2, 13), 40000},
       local_40000, BirthdayRole::None},
      {"both changed their ports: no search helps", changed, 40000, Endpoint{ip(192, 0, 2, 13), 50000},
       local_40000, BirthdayRole::None},
      {"one public address: the same NAT", kept, 40000, Endpoint{kept.addr, 61000}, local_40000,
       BirthdayRole::None},
      {"the peer registered no IPv4 address of its own", kept, 40000, changed, only_v6, BirthdayRole::None},
      {"the peer registered nothing", kept, 40000, changed, {}, BirthdayRole::None},
      {"own port unknown", kept, 0, changed, local_40000, BirthdayRole::None},
      {"own public endpoint unknown", Endpoint{}, 40000, changed, local_40000, BirthdayRole::None},
      {"IPv6 needs no search", only_v6[0], 40000, changed, local_40000, BirthdayRole::None},
  };
  for (const Row& r : rows)
    EXPECT_EQ(birthday_role(r.own, r.own_port, r.peer, r.peer_reported), r.want) << r.what;
}

TEST(EdgeBirthdayPorts, AreDistinctUnprivilegedAndRepeatableBySeed) {
  const auto a = birthday_ports(42, birthday::PROBES);
  ASSERT_EQ(a.size(), static_cast<std::size_t>(birthday::PROBES));
  EXPECT_EQ(std::set<std::uint16_t>(a.begin(), a.end()).size(), a.size());
  EXPECT_GE(*std::min_element(a.begin(), a.end()), birthday::LOWEST_PORT);
  EXPECT_EQ(birthday_ports(42, birthday::PROBES), a);
  EXPECT_NE(birthday_ports(43, birthday::PROBES), a);
  // More than there are ports: every port once, none twice.
  const auto all = birthday_ports(7, 70'000);
  EXPECT_EQ(all.size(), 65536u - birthday::LOWEST_PORT);
  EXPECT_EQ(std::set<std::uint16_t>(all.begin(), all.end()).size(), all.size());
  EXPECT_TRUE(birthday_ports(7, 0).empty());
}

// Edge 1 behind a port-restricted NAT that keeps its port, edge 2 behind a symmetric NAT; both
// registered their LAN address with local port 40000.
class EdgeBirthdaySearch : public ::testing::Test {
 protected:
  void SetUp() override { build("correct horse"); }

  void build(const std::string& sym_key) {
    pr = &w.add({.host = 1});
    pr->nat = FakeNat::PortRestricted;
    sym = &w.add({.key = sym_key, .host = 2});
    sym->nat = FakeNat::Symmetric;
    sym->ep.port = 61000;  // what its NAT shows the supernode
    pr->engine->set_local_candidates({Endpoint{ip(192, 168, 10, 11), 40000}}, w.now);
    sym->engine->set_local_candidates({Endpoint{ip(192, 168, 11, 12), 40000}}, w.now);
    w.firewall = [this](const Endpoint& from, const Endpoint& to) {
      const bool pr_to_sym = from.addr == pr->ep.addr && to.addr == sym->ep.addr;
      const bool sym_to_pr = from.addr == sym->ep.addr && to.addr == pr->ep.addr;
      // Datagrams toward the symmetric side's address at ports other than the one it showed the
      // supernode: the probes, and any answer to them.
      probes += pr_to_sym && to.port != sym->ep.port;
      return block_direct && (pr_to_sym || sym_to_pr);
    };
  }

  std::optional<PeerView> row(EdgeNode& of) {
    const auto v = of.engine->peers();
    if (v.size() != 1)
      return std::nullopt;
    return v[0];
  }

  bool logged(EdgeNode& n, const std::string& what) {
    return std::any_of(n.io.logs.begin(), n.io.logs.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }

  World w;
  EdgeNode* pr = nullptr;
  EdgeNode* sym = nullptr;
  bool block_direct = false;
  int probes = 0;
};

TEST_F(EdgeBirthdaySearch, FindsADirectPathAndKeepsOnlyItsSocket) {
  w.advance(30'000);
  const auto s = row(*sym), p = row(*pr);
  ASSERT_TRUE(s && p);
  EXPECT_TRUE(s->p2p) << ::testing::PrintToString(sym->io.logs);
  EXPECT_TRUE(p->p2p) << ::testing::PrintToString(pr->io.logs);
  EXPECT_EQ(s->sockaddr, pr->ep);
  EXPECT_EQ(p->sockaddr.addr, sym->ep.addr);
  EXPECT_NE(p->sockaddr.port, sym->ep.port) << "the mapping of one of the extra sockets";
  EXPECT_TRUE(logged(*sym, "searching a path through a symmetric NAT"));
  EXPECT_TRUE(logged(*pr, "searching a path through a symmetric NAT"));
  EXPECT_EQ(sym->io.last_socket, static_cast<SocketId>(birthday::SOCKETS)) << "one search";
  ASSERT_EQ(sym->io.open.size(), 1u) << "only the path's socket stays open";
  EXPECT_EQ(sym->io.misused, 0);
  EXPECT_LE(probes, birthday::ROUNDS * birthday::PROBES);

  // Both ends of the path are the same socket's mapping.
  const SocketId path = *sym->io.open.begin();
  const auto mapping =
      std::find_if(sym->mappings.begin(), sym->mappings.end(),
                   [&](const EdgeNode::Mapping& m) { return m.via == path && m.to == pr->ep; });
  ASSERT_NE(mapping, sym->mappings.end());
  EXPECT_EQ(p->sockaddr.port, mapping->port);

  // Frames go both ways over the chosen socket.
  pr->io.tap.clear();
  sym->io.tap.clear();
  sym->engine->on_tap_frame(frame(pr->mac(), sym->mac(), 0x11), w.now);
  ASSERT_EQ(sym->io.out.size(), 1u);
  EXPECT_EQ(sym->io.out[0].via, path);
  EXPECT_EQ(sym->io.out[0].to, pr->ep);
  pr->engine->on_tap_frame(frame(sym->mac(), pr->mac(), 0x22), w.now);
  w.deliver();
  ASSERT_EQ(pr->io.tap.size(), 1u);
  EXPECT_EQ(pr->io.tap[0], frame(pr->mac(), sym->mac(), 0x11));
  ASSERT_EQ(sym->io.tap.size(), 1u);
  EXPECT_EQ(sym->io.tap[0], frame(sym->mac(), pr->mac(), 0x22));
  EXPECT_EQ(pr->engine->stats().rx_p2p, 1u);
  EXPECT_EQ(sym->engine->stats().rx_p2p, 1u);

  // The keep-alives hold the path over the same socket for longer than it would survive unanswered.
  w.advance(2 * timing::P2P_TIMEOUT_MS);
  EXPECT_TRUE(row(*sym)->p2p);
  EXPECT_TRUE(row(*pr)->p2p);
  EXPECT_EQ(sym->io.open, std::set<SocketId>{path});
  EXPECT_EQ(sym->io.last_socket, static_cast<SocketId>(birthday::SOCKETS));
}

TEST_F(EdgeBirthdaySearch, LosingThePathClosesItsSocketAndTheRowsSayRelay) {
  w.advance(30'000);
  ASSERT_TRUE(row(*sym)->p2p);
  ASSERT_EQ(sym->io.open.size(), 1u);
  block_direct = true;
  w.advance(timing::P2P_TIMEOUT_MS + 2'000);
  EXPECT_FALSE(row(*sym)->p2p);
  EXPECT_FALSE(row(*pr)->p2p);
  EXPECT_TRUE(sym->io.open.empty());
  EXPECT_EQ(sym->io.misused, 0);
}

TEST_F(EdgeBirthdaySearch, IsBoundedAndClosesEverySocketWhenNothingGetsThrough) {
  block_direct = true;
  w.advance(60'000);
  EXPECT_FALSE(row(*sym)->p2p);
  EXPECT_FALSE(row(*pr)->p2p);
  EXPECT_TRUE(logged(*sym, "path search found nothing"));
  EXPECT_TRUE(logged(*pr, "path search found nothing"));
  EXPECT_TRUE(sym->io.open.empty());
  EXPECT_EQ(sym->io.misused, 0);
  EXPECT_EQ(sym->io.last_socket, static_cast<SocketId>(birthday::SOCKETS));
  // Every round's probes, and not one more than the budget (besides the few at predicted ports).
  const int budget = birthday::ROUNDS * birthday::PROBES + timing::PREDICTED_PROBES;
  EXPECT_GE(probes, birthday::ROUNDS * birthday::PROBES);
  EXPECT_LE(probes, budget);
  EXPECT_EQ(pr->engine->stats().rx_p2p + sym->engine->stats().rx_p2p, 0u);

  // The relay carries the traffic meanwhile.
  pr->io.tap.clear();
  sym->engine->on_tap_frame(frame(pr->mac(), sym->mac()), w.now);
  w.deliver();
  EXPECT_EQ(pr->io.tap.size(), 1u);

  // No new search before the pause is over; one after it.
  w.advance(birthday::COOLDOWN_MS - 60'000);
  const int first = probes;
  EXPECT_EQ(sym->io.last_socket, static_cast<SocketId>(birthday::SOCKETS));
  EXPECT_LE(probes, budget);
  w.advance(10'000);
  EXPECT_EQ(sym->io.last_socket, static_cast<SocketId>(2 * birthday::SOCKETS));
  EXPECT_GT(probes, first);
}

TEST(EdgeBirthdayStranger, NoSocketsOrProbesTowardAPeerThatNeverShowedTheKey) {
  World w;
  EdgeNode& pr = w.add({.host = 1});
  pr.nat = FakeNat::PortRestricted;
  EdgeNode& sym = w.add({.key = "another key", .host = 2});
  sym.nat = FakeNat::Symmetric;
  sym.ep.port = 61000;
  pr.engine->set_local_candidates({Endpoint{ip(192, 168, 10, 11), 40000}}, w.now);
  sym.engine->set_local_candidates({Endpoint{ip(192, 168, 11, 12), 40000}}, w.now);
  int probes = 0;
  w.firewall = [&](const Endpoint& from, const Endpoint& to) {
    probes += from.addr == pr.ep.addr && to.addr == sym.ep.addr && to.port != sym.ep.port;
    return false;
  };
  w.advance(30'000);
  EXPECT_EQ(pr.engine->peer_count(), 1u) << "introduced, never proven";
  EXPECT_EQ(sym.io.last_socket, MAIN_SOCKET);
  EXPECT_EQ(pr.io.last_socket, MAIN_SOCKET);
  EXPECT_EQ(probes, 0);
}

TEST(EdgeBirthdaySockets, WithoutExtraSocketsTheEdgesStayOnTheRelay) {
  World w;
  EdgeNode& pr = w.add({.host = 1});
  pr.nat = FakeNat::PortRestricted;
  EdgeNode& sym = w.add({.host = 2});
  sym.nat = FakeNat::Symmetric;
  sym.ep.port = 61000;
  sym.io.socket_limit = 0;
  pr.engine->set_local_candidates({Endpoint{ip(192, 168, 10, 11), 40000}}, w.now);
  sym.engine->set_local_candidates({Endpoint{ip(192, 168, 11, 12), 40000}}, w.now);
  w.advance(30'000);
  ASSERT_EQ(sym.engine->peers().size(), 1u);
  EXPECT_FALSE(sym.engine->peers()[0].p2p);
  EXPECT_TRUE(std::any_of(sym.io.logs.begin(), sym.io.logs.end(), [](const std::string& l) {
    return l.find("no sockets for a path search") != std::string::npos;
  }));
  pr.io.tap.clear();
  sym.engine->on_tap_frame(frame(pr.mac(), sym.mac()), w.now);
  w.deliver();
  EXPECT_EQ(pr.io.tap.size(), 1u);
}

// After a search the symmetric side keeps one socket open, perhaps not the one the other side
// settled on: a PING from another port of the path's host moves the path there within a round trip.
TEST(EdgeDirectPath, FollowsThePeerToAnotherPortOfItsHost) {
  World w;
  EdgeNode& a = w.add({.host = 1});
  EdgeNode& b = w.add({.host = 2});
  w.advance(5'000);
  ASSERT_TRUE(a.engine->peers().at(0).p2p);
  ASSERT_EQ(a.engine->peers()[0].sockaddr, b.ep);
  const Endpoint moved{b.ep.addr, 50001};
  b.ep = moved;
  // Only b's direct traffic tells a about the new port; the supernode does not hear of it yet.
  w.firewall = [&](const Endpoint& from, const Endpoint& to) { return from == moved && to == w.sn_ep; };
  w.advance(timing::P2P_PING_MS + 1'000);
  EXPECT_EQ(a.engine->peers()[0].sockaddr, moved);
  EXPECT_TRUE(a.engine->peers()[0].p2p);
}

}  // namespace
}  // namespace orvane::edge::testing
