/*
 * Runs several simulated edges and a supernode in a shared test World and checks what an edge
 * engine does: registering and being introduced, whether each peer row is direct (p2p) or relayed,
 * falling back to the relay and recovering, learning MACs and the bound on that, delivering group
 * frames, rejecting replays and tampering, keeping communities apart, expiring peers, surviving
 * restarts, and formatting management replies. Each test builds a World, adds edges, and advances
 * simulated time so registration and punching can happen. It then injects frames through
 * on_tap_frame or raw datagrams through on_udp, and calls deliver to move the queued datagrams.
 * Results are read back through peers(), stats(), each node's tap capture, and sn_seen, the record
 * of datagrams that passed the supernode.
 */
#include "edge/engine/edge_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "edge/engine/codec.h"
#include "tests/edge/engine_world.h"

namespace orvane::edge {
namespace {

using testing::EdgeNode;
using testing::EdgeSpec;
using testing::frame;
using testing::ip;
using testing::World;

// Searches a copy of the engine's peer rows for the row whose overlay IPv4 equals addr. It returns
// nullopt when the engine has no such peer, so a test can assert either that the row exists or
// that it is absent.
std::optional<PeerView> row_for(const EdgeNode& n, std::uint32_t addr) {
  const auto rows = n.engine->peers();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PeerView& v) { return v.ip4 == addr; });
  if (it == rows.end())
    return std::nullopt;
  return *it;
}

// Counts exact byte-for-byte copies of f among the frames written to n's tap. A single delivery
// gives 1, a duplicate gives 2 and a miss gives 0.
std::size_t count_frames(const EdgeNode& n, const std::vector<std::uint8_t>& f) {
  return static_cast<std::size_t>(std::count(n.io.tap.begin(), n.io.tap.end(), f));
}

// Drops every datagram between two edges' underlay addresses, in both directions.
auto block_direct(const EdgeNode& n) {
  const std::uint32_t a = n.ep.addr;
  return [a](const Endpoint& from, const Endpoint& to) {
    const bool involves = from.addr == a || to.addr == a;
    // Datagrams where either side uses port 7654 are exempt, so the edge can still reach the
    // supernode. Every other datagram to or from n's address matches.
    const bool supernode = from.port == 7654 || to.port == 7654;
    // True means drop. For example, n sending to another edge on port 40002 is dropped, while n
    // sending to port 7654 passes.
    return involves && !supernode;
  };
}

TEST(EdgeEngine, RegistersAndIntroducesPeers) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  // Four hundred simulated milliseconds are enough for both edges to register.
  w.advance(400);
  EXPECT_TRUE(a.engine->registered());
  EXPECT_TRUE(b.engine->registered());
  const auto regs = w.supernode().edges(community_id("lan-party"));
  ASSERT_EQ(regs.size(), 2u);
  for (const auto& r : regs) {
    // The supernode returns registrations in no asserted order, so each one is matched to its edge
    // by MAC.
    const EdgeNode& n = r.mac == a.mac() ? a : b;
    EXPECT_EQ(r.ep, n.ep);
    EXPECT_EQ(r.ip4, n.engine->config().ip4);
    EXPECT_EQ(r.prefix, 16);
  }
  // a learns b's row only from the supernode's introduction, which carries b's MAC and the
  // description edge2.
  const auto ab = row_for(a, ip(100, 64, 0, 2));
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->mac, b.mac());
  EXPECT_EQ(ab->desc, "edge2");
}

TEST(EdgeEngine, PathStateFollowsWhatTheNetworkAllows) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  auto& d = w.add({.host = 4, .port = 40004});
  // d is cut off from all direct datagrams. After three seconds a and b should have punched
  // through to each other, while every row involving d stays relayed.
  w.firewall = block_direct(d);
  w.advance(3'000);

  ASSERT_TRUE(row_for(a, ip(100, 64, 0, 2)));
  EXPECT_TRUE(row_for(a, ip(100, 64, 0, 2))->p2p);
  // The direct path is recorded at b's real underlay endpoint.
  EXPECT_EQ(row_for(a, ip(100, 64, 0, 2))->sockaddr, b.ep);
  EXPECT_TRUE(row_for(b, ip(100, 64, 0, 1))->p2p);
  for (EdgeNode* n : {&a, &b}) {
    const auto v = row_for(*n, ip(100, 64, 0, 4));
    ASSERT_TRUE(v) << n->name;
    EXPECT_FALSE(v->p2p) << n->name;
    // A last_p2p of zero shows that no direct contact with d was ever recorded.
    EXPECT_EQ(v->last_p2p, 0) << n->name;
  }
  EXPECT_FALSE(row_for(d, ip(100, 64, 0, 1))->p2p);

  // Traffic to the blocked edge still flows, through the supernode.
  const auto f = frame(d.mac(), a.mac());
  // sn_seen grows with every datagram that passes the supernode, so growth after delivery proves
  // the frame was relayed.
  const std::size_t relayed_before = w.sn_seen.size();
  a.engine->on_tap_frame(f, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(d, f), 1u);
  EXPECT_GT(w.sn_seen.size(), relayed_before);

  // Direct traffic to a p2p peer never touches the supernode.
  const auto g = frame(b.mac(), a.mac(), 0x11);
  // If sn_seen is unchanged after delivery, g went straight from edge to edge.
  const std::size_t seen = w.sn_seen.size();
  a.engine->on_tap_frame(g, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(b, g), 1u);
  EXPECT_EQ(w.sn_seen.size(), seen);
}

TEST(EdgeEngine, FallsBackToRelayWhenDirectPathBreaksAndRecovers) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  ASSERT_TRUE(row_for(a, ip(100, 64, 0, 2))->p2p);

  w.firewall = block_direct(b);
  // Waiting P2P_TIMEOUT_MS plus two P2P_PING_MS periods takes both sides past the direct-path
  // timeout, so both rows lose the p2p flag.
  w.advance(timing::P2P_TIMEOUT_MS + 2 * timing::P2P_PING_MS);
  EXPECT_FALSE(row_for(a, ip(100, 64, 0, 2))->p2p);
  EXPECT_FALSE(row_for(b, ip(100, 64, 0, 1))->p2p);
  const auto f = frame(b.mac(), a.mac(), 0x22);
  a.engine->on_tap_frame(f, w.now);
  w.deliver();
  // Delivery is counted while the direct flag is down, so the frame can only have arrived through
  // the supernode.
  EXPECT_EQ(count_frames(b, f), 1u) << "relay must carry traffic while the direct path is down";

  // A predicate that always returns false lifts every block. Two slow punch intervals plus one
  // second are then allowed for the direct path to return on both sides.
  w.firewall = [](auto&, auto&) { return false; };
  w.advance(2 * timing::PUNCH_SLOW_MS + 1'000);
  EXPECT_TRUE(row_for(a, ip(100, 64, 0, 2))->p2p);
  EXPECT_TRUE(row_for(b, ip(100, 64, 0, 1))->p2p);
}

TEST(EdgeEngine, LearnsMacsBehindPeersAndFloodsUnknownOnes) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  auto& c = w.add({.host = 3, .port = 40003});
  w.advance(3'000);
  // This MAC belongs to no edge and plays a host bridged behind b.
  const Mac bridged{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

  // Unknown destination: flooded by the supernode to every other member.
  const auto unknown = frame(bridged, a.mac(), 0x33);
  a.engine->on_tap_frame(unknown, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(b, unknown), 1u);
  EXPECT_EQ(count_frames(c, unknown), 1u);

  // Once b has sent a frame from that MAC, frames to it go to b alone, directly.
  b.engine->on_tap_frame(frame(a.mac(), bridged, 0x44), w.now);
  w.deliver();
  const auto to_bridged = frame(bridged, a.mac(), 0x55);
  const std::size_t seen = w.sn_seen.size();
  a.engine->on_tap_frame(to_bridged, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(b, to_bridged), 1u);
  EXPECT_EQ(count_frames(c, to_bridged), 0u);
  // c receives nothing and sn_seen does not move, which shows the learned entry sent the frame
  // straight to b.
  EXPECT_EQ(w.sn_seen.size(), seen);
}

TEST(EdgeEngine, MacLearningIsBounded) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  // Builds a distinct MAC from the low 24 bits of n, so every n below 2^24 gives a new source
  // address.
  auto mac_n = [](std::size_t n) {
    return Mac{0x02,
               0x77,
               static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n),
               0x01};
  };
  // b sends from more source addresses than a will remember.
  const std::size_t total = MAX_LEARNED_MACS + 50;
  for (std::size_t n = 0; n < total; ++n) {
    // Each frame from b carries a fresh source MAC and is delivered at once, so a sees the MACs in
    // order from 0 to total-1.
    b.engine->on_tap_frame(frame(a.mac(), mac_n(n), 0x01, 0), w.now);
    w.deliver();
  }
  struct Case {
    std::size_t n;
    bool direct;
  };
  // Index 0 and the middle index are expected to still route directly, and the last index is not.
  // Unlearned destinations still reach b through the supernode, so delivery is checked in every
  // case.
  for (const Case& c : {Case{0, true}, Case{MAX_LEARNED_MACS / 2, true}, Case{total - 1, false}}) {
    const std::size_t seen = w.sn_seen.size();
    const auto f = frame(mac_n(c.n), a.mac(), 0x02);
    a.engine->on_tap_frame(f, w.now);
    w.deliver();
    // Whether the frame went direct is judged only by whether sn_seen moved.
    EXPECT_EQ(w.sn_seen.size() == seen, c.direct) << c.n;
    EXPECT_EQ(count_frames(b, f), 1u) << c.n << ": delivered either way";
  }
}

TEST(EdgeEngine, GroupFramesReachEveryMemberOnlyWithMulticastEnabled) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  // c opts out of multicast, so it should receive the broadcast but not the multicast frame.
  auto& c = w.add({.host = 3, .accept_multicast = false, .port = 40003});
  w.advance(3'000);
  const Mac multicast{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  struct Case {
    const char* what;
    Mac dst;
    bool reaches_c;
  };
  for (const Case& k : {Case{"broadcast", BROADCAST_MAC, true}, Case{"multicast", multicast, false}}) {
    // The payload byte differs per case, so the broadcast and multicast frames are never equal and
    // count_frames cannot confuse them.
    const auto f = frame(k.dst, a.mac(), k.reaches_c ? 0x66 : 0x67);
    a.engine->on_tap_frame(f, w.now);
    w.deliver();
    EXPECT_EQ(count_frames(b, f), 1u) << k.what;
    EXPECT_EQ(count_frames(c, f), k.reaches_c ? 1u : 0u) << k.what;
  }
  // An edge without multicast does not send multicast either.
  const auto from_c = frame(multicast, c.mac(), 0x68);
  c.engine->on_tap_frame(from_c, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, from_c), 0u);
  // c's refusal to send shows up as a rising drop_multicast counter and nothing at a.
  EXPECT_GT(c.engine->stats().drop_multicast, 0u);
}

TEST(EdgeEngine, ReplayedPacketsAreDropped) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  const auto f = frame(b.mac(), a.mac(), 0x77);
  a.engine->on_tap_frame(f, w.now);
  // Exactly one datagram is queued, which lets the test copy the sealed packet before deliver
  // sends it.
  ASSERT_EQ(a.io.out.size(), 1u);
  const auto captured = a.io.out.front().bytes;
  w.deliver();
  ASSERT_EQ(count_frames(b, f), 1u);
  for (int i = 0; i < 3; ++i)
    b.engine->on_udp(captured, a.ep, w.now);
  EXPECT_EQ(count_frames(b, f), 1u);
  EXPECT_EQ(b.engine->stats().drop_replay, 3u);
}

TEST(EdgeEngine, TamperedPacketsAreDropped) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  const auto f = frame(b.mac(), a.mac(), 0x78, 100);
  a.engine->on_tap_frame(f, w.now);
  const auto good = a.io.out.front().bytes;
  // Clearing a's outbox means the genuine packet is never delivered normally, so b sees only the
  // copies the test feeds it.
  a.io.out.clear();
  // One flipped bit in each authenticated region: community, destination, session, counter,
  // ciphertext and tag.
  struct Case {
    const char* region;
    std::size_t offset;
  };
  const Case cases[] = {{"community", 5}, {"destination", 20}, {"session", 26},
                        {"counter", 33},  {"ciphertext", 60},  {"tag", good.size() - 1}};
  for (const Case& c : cases) {
    auto bad = good;
    // Each case flips one bit in a fresh copy, so only one region differs from good.
    bad[c.offset] ^= 0x01;
    const auto drops = [&] {
      const PacketStats& st = b.engine->stats();
      // The three drop counters are summed so that any one check may catch the change, while each
      // bad packet must still cost exactly one drop.
      return st.drop_auth + st.drop_malformed + st.drop_unknown;
    };
    const auto before = drops();
    b.engine->on_udp(bad, a.ep, w.now);
    EXPECT_EQ(count_frames(b, f), 0u) << c.region;
    EXPECT_EQ(drops(), before + 1) << c.region;
  }
  // good is fed only after all the rejected copies. Its opening shows that none of them made the
  // genuine packet look like a replay.
  b.engine->on_udp(good, a.ep, w.now);
  EXPECT_EQ(count_frames(b, f), 1u) << "the untouched packet still opens";
}

TEST(EdgeEngine, WrongKeyGivesNoConnectivityAndNoRows) {
  World w;
  auto& a = w.add({.host = 1});
  // x joins the same community under a different key, so sealed traffic between x and a cannot
  // open.
  auto& x = w.add({.key = "wrong horse", .host = 9, .port = 40009});
  w.advance(5'000);
  EXPECT_TRUE(a.engine->peers().empty());
  EXPECT_TRUE(x.engine->peers().empty());
  const auto f = frame(BROADCAST_MAC, a.mac(), 0x79);
  a.engine->on_tap_frame(f, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(x, f), 0u);
  // x's drop_auth rises, showing that packets made under a's key reached x and failed to open.
  EXPECT_GT(x.engine->stats().drop_auth, 0u);
}

TEST(EdgeEngine, CommunitiesAreIsolatedAtTheSupernode) {
  World w;
  auto& a = w.add({.host = 1});
  // o uses another community name, so the supernode keeps it in a separate registration list.
  auto& o = w.add({.community = "other-room", .host = 5, .port = 40005});
  w.advance(5'000);
  EXPECT_TRUE(o.engine->registered());
  EXPECT_TRUE(a.engine->peers().empty());
  const std::size_t o_received = o.io.tap.size();
  a.engine->on_tap_frame(frame(BROADCAST_MAC, a.mac(), 0x7a), w.now);
  w.deliver();
  EXPECT_EQ(o.io.tap.size(), o_received);
  // Each community's list holds only its own single member.
  EXPECT_EQ(w.supernode().edges(community_id("lan-party")).size(), 1u);
  EXPECT_EQ(w.supernode().edges(community_id("other-room")).size(), 1u);
}

TEST(EdgeEngine, SilentPeersExpire) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  ASSERT_TRUE(row_for(a, ip(100, 64, 0, 2)));
  b.online = false;
  // REGISTRATION_LIFETIME_MS plus two seconds is enough for the supernode to drop b. a still keeps
  // its row, because a's peer expiry runs on its own, longer timer.
  w.advance(REGISTRATION_LIFETIME_MS + 2'000);
  EXPECT_EQ(w.supernode().edges(community_id("lan-party")).size(), 1u) << "supernode expiry";
  EXPECT_TRUE(row_for(a, ip(100, 64, 0, 2))) << "not before the peer expiry";
  w.advance(timing::PEER_EXPIRY_MS);
  EXPECT_FALSE(row_for(a, ip(100, 64, 0, 2)));
}

TEST(EdgeEngine, RestartedPeerIsUsableAgainAndOldSessionCannotBeReplayed) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  // Capture a frame of b's first session on its way to a.
  b.engine->on_tap_frame(frame(a.mac(), b.mac(), 0x7b), w.now);
  // Read before deliver, the front of b's outbox is the sealed datagram for this frame.
  const auto old_packet = b.io.out.front().bytes;
  w.deliver();

  w.advance(1'000);
  // b restarts with a different session_random and port, so it comes back under a new session at a
  // new endpoint.
  w.restart(b, {.host = 2, .session_random = 7, .port = 40102});
  w.advance(3'000);
  const auto v = row_for(a, ip(100, 64, 0, 2));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->p2p);
  EXPECT_EQ(v->sockaddr, b.ep) << "direct path moved to the new port";
  const auto f = frame(a.mac(), b.mac(), 0x7c);
  b.engine->on_tap_frame(f, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, f), 1u);

  const auto before = a.io.tap.size();
  // The old packet is fed from b's earlier port, 40002, which is where it first came from.
  a.engine->on_udp(old_packet, Endpoint{b.ep.addr, 40002}, w.now);
  EXPECT_EQ(a.io.tap.size(), before) << "a packet of the earlier session is a replay";
}

TEST(EdgeEngine, SupernodeRestartIsRejoined) {
  World w;
  auto& a = w.add({.host = 1});
  auto& d = w.add({.host = 4, .port = 40004});
  // d is kept relayed, so traffic between a and d depends on the supernode knowing both of them.
  w.firewall = block_direct(d);
  w.advance(3'000);
  w.restart_supernode();
  // Without traffic: within one registration interval.
  w.advance(timing::REGISTER_INTERVAL_MS + 1'000);
  EXPECT_EQ(w.supernode().edges(community_id("lan-party")).size(), 2u);
  // With traffic: the supernode's "unregistered" answer makes each sender register at once.
  w.restart_supernode();
  a.engine->on_tap_frame(frame(d.mac(), a.mac(), 0x7d), w.now);
  d.engine->on_tap_frame(frame(a.mac(), d.mac(), 0x7e), w.now);
  w.deliver();
  // a has handled the supernode's unregistered answer and cleared its registered flag before any
  // retry.
  EXPECT_FALSE(a.engine->registered());
  w.advance(timing::REGISTER_RETRY_MS + 200);
  EXPECT_TRUE(a.engine->registered());
  EXPECT_TRUE(d.engine->registered());
  EXPECT_EQ(w.supernode().edges(community_id("lan-party")).size(), 2u);
  const auto h = frame(d.mac(), a.mac(), 0x7f);
  a.engine->on_tap_frame(h, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(d, h), 1u);
}

TEST(EdgeEngine, ForcedRelayNeverGoesDirect) {
  World w;
  auto& a = w.add({.host = 1});
  // s has force_relay set, so neither side should mark the path p2p even though no firewall is
  // installed.
  auto& s = w.add({.host = 6, .force_relay = true, .port = 40006});
  w.advance(5'000);
  ASSERT_TRUE(row_for(a, ip(100, 64, 0, 6)));
  EXPECT_FALSE(row_for(a, ip(100, 64, 0, 6))->p2p);
  EXPECT_FALSE(row_for(s, ip(100, 64, 0, 1))->p2p);
  const auto f = frame(a.mac(), s.mac(), 0x80);
  const std::size_t seen = w.sn_seen.size();
  s.engine->on_tap_frame(f, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, f), 1u);
  // A rising sn_seen shows the frame went through the supernode.
  EXPECT_GT(w.sn_seen.size(), seen);
}

TEST(EdgeEngine, ManagementRepliesAreOneJsonObjectEach) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  auto& d = w.add({.host = 4, .port = 40004});
  w.firewall = block_direct(d);
  w.advance(3'000);
  (void)b;
  // A read request, tagged orvane, for the edges table. The reply is begin, one row per peer, then
  // end, so two peers give four lines.
  const auto lines = a.engine->management("r orvane edges\n", w.now);
  ASSERT_EQ(lines.size(), 4u);
  std::vector<nlohmann::json> objs;
  for (const auto& l : lines) {
    // Each line must be a single JSON object with no embedded newline.
    EXPECT_EQ(l.find('\n'), std::string::npos);
    objs.push_back(nlohmann::json::parse(l));
    EXPECT_EQ(objs.back()["_tag"], "orvane");
  }
  EXPECT_EQ(objs.front()["_type"], "begin");
  EXPECT_EQ(objs.front()["cmd"], "edges");
  EXPECT_EQ(objs.back()["_type"], "end");
  EXPECT_EQ(objs[1]["_type"], "row");
  // b's row shows mode p2p. d's row shows the relayed mode pSp with last_p2p 0.
  EXPECT_EQ(objs[1]["ip4addr"], "100.64.0.2/16");
  EXPECT_EQ(objs[1]["mode"], "p2p");
  EXPECT_EQ(objs[1]["macaddr"], mac_to_string(b.mac()));
  EXPECT_EQ(objs[1]["sockaddr"], b.ep.to_string());
  EXPECT_EQ(objs[1]["desc"], "edge2");
  EXPECT_GT(objs[1]["last_seen"].get<std::int64_t>(), 0);
  EXPECT_GT(objs[1]["last_p2p"].get<std::int64_t>(), 0);
  EXPECT_EQ(objs[2]["ip4addr"], "100.64.0.4/16");
  EXPECT_EQ(objs[2]["mode"], "pSp");
  EXPECT_EQ(objs[2]["last_p2p"], 0);

  struct Case {
    const char* request;
    const char* type;
    const char* error;
  };
  // Known commands must open with begin and close with end. An unknown command, a missing command,
  // empty input, bytes that are not valid UTF-8, and a write request each must start with an error
  // object naming the reason.
  const Case cases[] = {{"r t1 supernodes", "begin", nullptr},
                        {"r t1 packetstats", "begin", nullptr},
                        {"r t1 frobnicate", "error", "unknowncmd"},
                        {"r t1", "error", "badreq"},
                        {"", "error", "badreq"},
                        {"\xff\xfe garbage", "error", "badreq"},
                        {"w t1 edges", "error", "readonly"}};
  for (const Case& c : cases) {
    const auto reply = a.engine->management(c.request, w.now);
    // Every request, including a malformed one, must get at least one reply line.
    ASSERT_FALSE(reply.empty()) << c.request;
    const auto first = nlohmann::json::parse(reply.front());
    EXPECT_EQ(first["_type"], c.type) << c.request;
    if (c.error) {
      EXPECT_EQ(first["error"], c.error) << c.request;
    } else {
      EXPECT_EQ(nlohmann::json::parse(reply.back())["_type"], "end") << c.request;
    }
  }
}

}  // namespace
}  // namespace orvane::edge
