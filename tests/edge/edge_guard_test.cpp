// What an edge refuses: forged supernode messages, unintroduced senders, floods of unproven
// packets, punch targets it must never aim at, and replays of traffic from senders it forgot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "edge/engine/codec.h"
#include "edge/engine/crypto.h"
#include "edge/engine/edge_engine.h"
#include "tests/edge/engine_world.h"

namespace orvane::edge {
namespace {

using testing::EdgeNode;
using testing::frame;
using testing::ip;
using testing::World;

// The community id used by every packet these helpers forge. It is the same name the World's edges
// join by default.
const CommunityId CID = community_id("lan-party");

// A sealed packet as another member would make it, under the test community's key.
std::vector<std::uint8_t> seal(MsgType type, const Mac& src, const Mac& dst, std::uint64_t session,
                               std::uint64_t counter, ByteView plain) {
  // Derived once from the passphrase and community name the World's edges use, so forged packets
  // are valid under the real community key.
  static const SecretKey ck = derive_community_key("correct horse", "lan-party");
  // The buffer holds the header, the sealed payload and the overhead; SEALED_OVERHEAD covers
  // everything except the plaintext length.
  std::vector<std::uint8_t> p(SEALED_OVERHEAD + plain.size());
  encode_sealed_header(CID, SealedHeader{type, src, dst, session, counter}, p.data());
  // The key depends on the sender MAC and the session, so a packet opens only under the session
  // the receiver attributes to src.
  GcmKey key(derive_session_key(ck, src, session));
  // The encoded header is passed to seal together with the payload, so it is bound to the result.
  key.seal(counter, ByteView(p.data(), SEALED_HEADER_LEN), plain, p.data() + SEALED_HEADER_LEN);
  return p;
}

std::vector<std::uint8_t> ping_from(const Mac& src, const Mac& dst, std::uint64_t session,
                                    std::uint64_t counter) {
  // Forges a PING with a fixed Announce payload. Only the sender, destination, session and counter
  // vary between calls.
  return seal(MsgType::PING, src, dst, session, counter, encode(Announce{0x64400063, 16, 1, "x"}));
}

// Gives a distinct MAC for every n below 2^24.
Mac nth_mac(std::size_t n) {
  return Mac{0x02,
             0x44,
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n),
             0x01};
}

// Builds a PEER_INFO addressed to `to` with to's current cookie, so it passes the cookie check
// unless altered. The public endpoint defaults to a public address.
std::vector<std::uint8_t> info_for(const EdgeNode& to, const Mac& mac, std::uint64_t session,
                                   Endpoint public_ep = Endpoint{ip(203, 0, 113, 5), 5000}) {
  return encode(CID, PeerInfo{to.cookie, mac, ip(100, 64, 9, 9), 16, public_ep, session, "intro"});
}

// Counts exact copies of f written to n's tap.
std::size_t count_frames(const EdgeNode& n, const std::vector<std::uint8_t>& f) {
  return static_cast<std::size_t>(std::count(n.io.tap.begin(), n.io.tap.end(), f));
}

TEST(EdgeGuard, SupernodeMessagesNeedTheEdgesCookieOrItsOwnPacket) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  ASSERT_TRUE(a.engine->registered());
  // Flipping the low bit gives a cookie that is close to a's but wrong.
  const std::uint64_t wrong = a.cookie ^ 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  };
  // Each case is a supernode message a must refuse: one of three messages with a wrong cookie, an
  // UNREGISTERED naming a session a is not using, or one naming a counter a has not reached.
  const Case cases[] = {
      {"acknowledgement", encode(CID, RegisterAck{wrong, Endpoint{ip(6, 6, 6, 6), 6}, 60, 1, 1})},
      {"challenge", encode(CID, Challenge{wrong, 1})},
      {"introduction", info_for(a, nth_mac(1), 5)},
      {"unregistered, another session", encode(CID, Unregistered{1, 1})},
      {"unregistered, a counter not sent yet", encode(CID, Unregistered{0, 1'000'000})},
  };
  const std::size_t peers = a.engine->peer_count();
  for (const Case& c : cases) {
    auto packet = c.packet;
    if (std::string(c.what) == "introduction")  // the wrong cookie in an otherwise good PEER_INFO
      packet[12 + 7] ^= 1;
    const auto before = a.engine->stats().drop_spoofed;
    a.io.out.clear();
    w.from_supernode(a, packet);
    // Each forgery must count exactly one spoofed drop and change nothing: a stays registered,
    // keeps the same peer count, and sends no reply.
    EXPECT_EQ(a.engine->stats().drop_spoofed, before + 1) << c.what;
    EXPECT_TRUE(a.engine->registered()) << c.what;
    EXPECT_EQ(a.engine->peer_count(), peers) << c.what;
    EXPECT_TRUE(a.io.out.empty()) << c.what << ": nothing sent in answer";
  }
  // The real thing still works: an UNREGISTERED echoing a packet a sent makes it register again.
  a.engine->on_tap_frame(frame(BROADCAST_MAC, a.mac()), w.now);
  // The last datagram a queued is its sealed broadcast. Its session and counter are the values a
  // genuine UNREGISTERED echoes back.
  const auto sent = decode_packet(a.io.out.back().bytes);
  ASSERT_TRUE(sent);
  const auto& h = std::get<Sealed>(sent->body).hdr;
  w.from_supernode(a, encode(CID, Unregistered{h.session, h.counter}));
  EXPECT_FALSE(a.engine->registered());
  (void)b;
}

TEST(EdgeGuard, PunchTargetsExcludeLoopbackMulticastAndAForeignLan) {
  const Endpoint sn_public{ip(198, 51, 100, 1), 7654};
  const Endpoint sn_on_lan{ip(192, 168, 1, 2), 7654};
  const LocalNet lan{ip(192, 168, 1, 50), 24};
  struct Case {
    const char* what;
    Endpoint ep;
    Endpoint supernode;
    bool ok;
  };
  const Case cases[] = {
      {"public address", {ip(203, 0, 113, 9), 5000}, sn_public, true},
      {"loopback", {ip(127, 0, 0, 1), 5644}, sn_public, false},
      {"this network", {ip(0, 1, 2, 3), 5000}, sn_public, false},
      {"multicast", {ip(224, 0, 0, 1), 5000}, sn_public, false},
      {"broadcast", {ip(255, 255, 255, 255), 5000}, sn_public, false},
      {"port 0", {ip(203, 0, 113, 9), 0}, sn_public, false},
      {"the supernode itself", sn_public, sn_public, false},
      {"own LAN, supernode on the internet", {ip(192, 168, 1, 1), 80}, sn_public, false},
      {"own LAN, supernode on it too", {ip(192, 168, 1, 7), 5000}, sn_on_lan, true},
      {"another private range", {ip(10, 0, 0, 7), 5000}, sn_public, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(punchable(c.ep, c.supernode, lan), c.ok) << c.what;

  // In the engine: an introduction naming loopback never makes the edge send there.
  World w;
  auto& a = w.add({.host = 1});
  w.advance(1'000);
  // Introduces a peer whose public endpoint is a loopback address.
  w.from_supernode(a, info_for(a, nth_mac(7), 9, Endpoint{ip(127, 0, 0, 1), 5644}));
  a.io.out.clear();
  // Thirty ticks are run by hand with no deliver, so everything the engine sends stays in a.io.out
  // for inspection.
  for (int i = 0; i < 30; ++i) {
    w.now.mono_ms += timing::TICK_MS;
    a.engine->tick(w.now);
  }
  EXPECT_FALSE(a.io.out.empty()) << "the edge still speaks to the peer through the supernode";
  for (const auto& d : a.io.out)
    EXPECT_NE(d.to.addr >> 24, 127u) << d.to.to_string();
}

TEST(EdgeGuard, UnintroducedSendersAreDroppedBeforeAnyKeyWork) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  // good is correctly sealed under the community key, so only the missing introduction can stop
  // it.
  const auto good = ping_from(nth_mac(3), a.mac(), 77, 1);  // valid under the key, never introduced
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  };
  const Case cases[] = {
      {"a member nobody introduced", good},
      {"a known member in a session nobody announced", ping_from(b.mac(), a.mac(), 12345, 1)},
  };
  for (const Case& c : cases) {
    const PacketStats before = a.engine->stats();
    // The source endpoint is arbitrary and unrelated to any registered edge.
    a.engine->on_udp(c.packet, Endpoint{ip(203, 0, 113, 66), 999}, w.now);
    EXPECT_EQ(a.engine->stats().drop_unknown, before.drop_unknown + 1) << c.what;
    // An unchanged drop_auth shows the packet was turned away before any decryption attempt.
    EXPECT_EQ(a.engine->stats().drop_auth, before.drop_auth) << c.what << ": never reached GCM";
  }
  // Once the supernode introduces the sender and its session, the same packet opens.
  w.from_supernode(a, info_for(a, nth_mac(3), 77));
  const auto auth_before = a.engine->stats().drop_auth;
  a.engine->on_udp(good, Endpoint{ip(203, 0, 113, 66), 999}, w.now);
  EXPECT_EQ(a.engine->stats().drop_auth, auth_before);
  // peers() lists only proven peers: b and the sender that has just proven itself.
  EXPECT_EQ(a.engine->peers().size(), 2u) << "proven now";
}

TEST(EdgeGuard, UnprovenSendersHaveABoundedBudget) {
  World w;
  auto& a = w.add({.host = 1});
  w.advance(1'000);
  const Mac m = nth_mac(4);
  w.from_supernode(a, info_for(a, m, 500));
  // A flood claiming the introduced session, with tags that do not verify.
  auto forged = ping_from(m, a.mac(), 500, 1);
  // Flipping the last byte breaks the tag, so each copy costs a failed open if it reaches one.
  forged.back() ^= 1;
  for (int i = 0; i < 100; ++i)
    a.engine->on_udp(forged, Endpoint{ip(203, 0, 113, 66), 999}, w.now);
  // Only UNPROVEN_OPENS_PER_WINDOW copies reach the open, and the rest of the 100 are throttled.
  // If the budget were 10, drop_auth would be 10 and drop_throttled 90.
  EXPECT_EQ(a.engine->stats().drop_auth, static_cast<std::uint64_t>(timing::UNPROVEN_OPENS_PER_WINDOW));
  EXPECT_EQ(a.engine->stats().drop_throttled, 100u - timing::UNPROVEN_OPENS_PER_WINDOW);
  // The next window has a budget again, and the genuine packet proves the sender.
  w.now.mono_ms += timing::UNPROVEN_WINDOW_MS;
  a.engine->on_udp(ping_from(m, a.mac(), 500, 2), Endpoint{ip(203, 0, 113, 66), 999}, w.now);
  // peers() now has one row, so the genuine ping with counter 2 proved m.
  ASSERT_EQ(a.engine->peers().size(), 1u);
  // A proven sender is never throttled.
  const auto throttled = a.engine->stats().drop_throttled;
  // 197 more pings arrive in the same instant, well past any window budget, and none may be
  // throttled.
  for (std::uint64_t c = 3; c < 200; ++c)
    a.engine->on_udp(ping_from(m, a.mac(), 500, c), Endpoint{ip(203, 0, 113, 66), 999}, w.now);
  EXPECT_EQ(a.engine->stats().drop_throttled, throttled);
}

TEST(EdgeGuard, PeerTablesAreBounded) {
  World w;
  auto& a = w.add({.host = 1});
  w.advance(1'000);
  // Introductions alone fill only the small table of unproven peers.
  for (std::size_t n = 0; n < 2'000; ++n)
    w.from_supernode(a, info_for(a, nth_mac(n), 1'000 + n));
  // Before any grace period has passed, the count stops at MAX_UNPROVEN_PEERS however many
  // introductions arrive.
  EXPECT_EQ(a.engine->peer_count(), MAX_UNPROVEN_PEERS);
  // Past their grace, the oldest of them make room for a newer introduction, which can prove itself.
  w.now.mono_ms += timing::UNPROVEN_GRACE_MS;
  w.from_supernode(a, info_for(a, nth_mac(5'000), 5'000));
  EXPECT_EQ(a.engine->peer_count(), MAX_UNPROVEN_PEERS);
  // The newer entry can still prove itself, which moves it into the set that peers() lists.
  a.engine->on_udp(ping_from(nth_mac(5'000), a.mac(), 5'000, 1), Endpoint{ip(203, 0, 113, 66), 999}, w.now);
  EXPECT_EQ(a.engine->peers().size(), 1u);
  // Silent peers, proven or not, are let go.
  w.now.mono_ms += timing::PEER_EXPIRY_MS + 1;
  // One tick past PEER_EXPIRY_MS clears every row, proven and unproven alike.
  a.engine->tick(w.now);
  EXPECT_EQ(a.engine->peer_count(), 0u);
  // Proven peers make room in it; the whole table stops at its own bound.
  std::size_t next = 0;
  // Enough rounds to offer at least MAX_PEERS + 100 peers. If MAX_UNPROVEN_PEERS were 64 and
  // MAX_PEERS 1000, this would run 18 rounds of 64, making 1152 offers.
  for (std::size_t round = 0; round < (MAX_PEERS + 100) / MAX_UNPROVEN_PEERS + 1; ++round) {
    for (std::size_t n = 0; n < MAX_UNPROVEN_PEERS; ++n, ++next) {
      w.from_supernode(a, info_for(a, nth_mac(10'000 + next), 7));
      // Spacing the opens just over one budget slot's share of a window keeps the throttle from
      // refusing the proving pings.
      w.now.mono_ms += timing::UNPROVEN_WINDOW_MS / timing::UNPROVEN_OPENS_PER_WINDOW + 1;
      a.engine->on_udp(ping_from(nth_mac(10'000 + next), a.mac(), 7, 1), Endpoint{ip(203, 0, 113, 66), 999},
                       w.now);
    }
  }
  // Peers keep arriving past the limit, yet the table holds exactly MAX_PEERS, every one of them
  // proven.
  EXPECT_EQ(a.engine->peer_count(), MAX_PEERS);
  EXPECT_EQ(a.engine->peers().size(), MAX_PEERS) << "all of them proven";
}

TEST(EdgeGuard, RegistrationsFromOneHostDoNotLockRealMembersOut) {
  World w;
  // One host holds as many registrations in the community as the supernode lets it.
  const Endpoint flooder{ip(203, 0, 113, 99), 4000};
  for (std::size_t n = 0; n < 1'000; ++n) {
    // Each registration uses a new MAC and a cookie the supernode issued for the flooder's
    // endpoint.
    Register r{
        nth_mac(n), ip(100, 64, 7, 7), 16, 0, n + 1, n + 1, w.supernode().cookie_for(flooder, CID, w.now), 0,
        ""};
    w.supernode().on_udp(encode(CID, r), flooder, w.now);
  }
  // The supernode stops at MAX_PER_SOURCE_IP registrations from the one host.
  ASSERT_EQ(w.supernode().edges(CID).size(), MAX_PER_SOURCE_IP);
  // Replies queued for the flooder are discarded before the real edges join.
  w.supernode_io().out.clear();
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  // The wait covers two unproven grace periods plus one member request interval, so a and b have
  // time to learn of and prove each other despite the flooder's entries.
  w.advance(2 * timing::UNPROVEN_GRACE_MS + timing::MEMBER_REQUEST_MS + 2'000);
  // Each edge has exactly one proven peer, the other real edge; none of the flooder's entries
  // became proven.
  ASSERT_EQ(a.engine->peers().size(), 1u);
  ASSERT_EQ(b.engine->peers().size(), 1u);
  const auto f = frame(b.mac(), a.mac(), 0x95);
  a.engine->on_tap_frame(f, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(b, f), 1u);
}

// How long relayed traffic between two edges stops when one of them restarts or changes address.
TEST(EdgeGuard, RecoveryAfterRestartRebindingAndMoving) {
  struct Case {
    const char* what;
    std::function<void(World&, EdgeNode&)> event;
    std::int64_t not_before_ms;  // the protocol promises nothing sooner
  };
  // Only the last case, a restart on a new network, has a lower bound: REGISTRATION_LIFETIME_MS
  // minus one register interval. The other cases may recover at once.
  const Case cases[] = {
      {"restart on the same host, new port",
       [](World& w, EdgeNode& b) { w.restart(b, {.host = 2, .session_random = 3, .port = 41002}); }, 0},
      {"NAT rebinding to a new port", [](World&, EdgeNode& b) { b.ep.port = 41003; }, 0},
      {"moving to another network", [](World&, EdgeNode& b) { b.ep.addr = ip(198, 18, 0, 2); }, 0},
      {"restart on another network",
       [](World& w, EdgeNode& b) {
         w.restart(b, {.host = 2, .session_random = 4, .port = 41004});
         // The address is changed after the restart, so b's new registration comes from an address
         // the supernode has not tied to b.
         b.ep.addr = ip(198, 18, 0, 3);
       },
       REGISTRATION_LIFETIME_MS - timing::REGISTER_INTERVAL_MS},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh World, so no state carries over between events.
    World w;
    // Only the supernode carries traffic, so the registration is what matters.
    w.firewall = [&](const Endpoint& from, const Endpoint& to) {
      // Drops any datagram that does not go to or come from the supernode, which forces every
      // frame through the relay.
      return !(from == w.sn_ep) && !(to == w.sn_ep);
    };
    auto& a = w.add({.host = 1});
    auto& b = w.add({.host = 2, .port = 40002});
    w.advance(5'000);
    const auto both_ways = [&](std::uint8_t tag) {
      // Both frames share a tag but have swapped source and destination, so the two counts stay
      // separate.
      const auto f = frame(b.mac(), a.mac(), tag), g = frame(a.mac(), b.mac(), tag);
      a.engine->on_tap_frame(f, w.now);
      b.engine->on_tap_frame(g, w.now);
      w.deliver();
      return count_frames(b, f) == 1 && count_frames(a, g) == 1;
    };
    ASSERT_TRUE(both_ways(1)) << c.what;
    w.advance(7'000);  // somewhere between two refreshes
    c.event(w, b);
    std::int64_t waited = 0;
    std::uint8_t tag = 2;
    // Polls one tick at a time and sends a fresh pair each round, until both frames arrive or
    // three registration lifetimes pass. waited holds the outage length in milliseconds.
    while (!both_ways(tag++) && waited < 3 * REGISTRATION_LIFETIME_MS) {
      w.advance(timing::TICK_MS);
      waited += timing::TICK_MS;
    }
    std::printf("%s: traffic flows again after %.1f s\n", c.what, static_cast<double>(waited) / 1000);
    EXPECT_LT(waited, 3 * REGISTRATION_LIFETIME_MS) << c.what;
    // A case that recovers sooner than not_before_ms fails.
    EXPECT_GE(waited, c.not_before_ms) << c.what << ": a registration never moves without proof";
  }
}

TEST(EdgeGuard, SessionRules) {
  struct Case {
    const char* what;
    SessionView view;
    std::uint64_t session;
    std::int64_t now_ms;
    SessionVerdict verdict;
  };
  const std::int64_t T = 100'000;
  // Introduced newer sessions are adopted at once. An introduced older session is a Replay until
  // SESSION_TAKEOVER_MS after the current session's activity at T, and is Adopted from that
  // moment. At T + SESSION_TAKEOVER_MS - 1 it is still a Replay.
  const Case cases[] = {
      {"the current session", {true, 50, T, 0}, 50, T, SessionVerdict::Current},
      {"never introduced", {false, 0, 0, 0}, 50, T, SessionVerdict::Unintroduced},
      {"another than introduced", {true, 50, T, 60}, 61, T, SessionVerdict::Unintroduced},
      {"introduced, newer", {true, 50, T, 60}, 60, T + 1, SessionVerdict::Adopt},
      {"introduced, first", {false, 0, 0, 60}, 60, T, SessionVerdict::Adopt},
      {"introduced, older, current just spoke",
       {true, 50, T, 40},
       40,
       T + timing::SESSION_TAKEOVER_MS - 1,
       SessionVerdict::Replay},
      {"introduced, older, current silent 30 s",
       {true, 50, T, 40},
       40,
       T + timing::SESSION_TAKEOVER_MS,
       SessionVerdict::Adopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_session(c.view, c.session, c.now_ms), c.verdict) << c.what;
}

TEST(EdgeGuard, OlderSessionIsTakenOnlyAfterThirtySecondsOfSilence) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  // b restarts after its clock went back an hour: its new session id is older.
  w.restart(b, {.host = 2, .session_random = 9, .port = 40102, .session_clock_offset_ms = -3'600'000});
  // Five seconds before the takeover limit, frames under the older session are still refused.
  w.advance(timing::SESSION_TAKEOVER_MS - 5'000);
  const auto early = frame(a.mac(), b.mac(), 0x91);
  b.engine->on_tap_frame(early, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, early), 0u) << "refused as a replay while the old session is recent";
  EXPECT_GT(a.engine->stats().drop_replay, 0u);
  // Ten more seconds puts the previous session's silence at least five seconds past the limit.
  w.advance(10'000);
  const auto late = frame(a.mac(), b.mac(), 0x92);
  b.engine->on_tap_frame(late, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, late), 1u) << "taken once the old session has been silent 30 s";
}

TEST(EdgeGuard, TrafficOfAForgottenSenderStaysAReplay) {
  World w;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  const auto f = frame(a.mac(), b.mac(), 0x93);
  b.engine->on_tap_frame(f, w.now);
  // recorded is the sealed datagram carrying f, captured before delivery.
  const auto recorded = b.io.out.back().bytes;
  w.deliver();
  ASSERT_EQ(count_frames(a, f), 1u);

  b.online = false;
  // With b offline past PEER_EXPIRY_MS, a forgets b entirely.
  w.advance(timing::PEER_EXPIRY_MS + 5'000);
  ASSERT_TRUE(a.engine->peers().empty());
  a.engine->on_udp(recorded, b.ep, w.now);
  EXPECT_EQ(count_frames(a, f), 1u) << "a forgotten sender is unknown";

  // b comes back in the same run: the supernode introduces it again, with the same session.
  b.online = true;
  // Three seconds are enough for the supernode to introduce b to a again.
  w.advance(3'000);
  ASSERT_EQ(a.engine->peers().size(), 1u);
  const auto replays = a.engine->stats().drop_replay;
  a.engine->on_udp(recorded, b.ep, w.now);
  EXPECT_EQ(count_frames(a, f), 1u) << "old traffic of the remembered session is a replay";
  // Once b's session is known again, the recorded packet counts as a replay rather than an unknown
  // sender, and exactly one replay drop is added.
  EXPECT_EQ(a.engine->stats().drop_replay, replays + 1);
  const auto g = frame(a.mac(), b.mac(), 0x94);
  b.engine->on_tap_frame(g, w.now);
  w.deliver();
  EXPECT_EQ(count_frames(a, g), 1u) << "new traffic passes";
}

TEST(EdgeGuard, ReorderedAndDuplicatedDatagramsArriveExactlyOnce) {
  World w;
  // Reordering and duplication make each of the 50 datagrams arrive more than once and out of
  // order.
  w.reorder = true;
  w.duplicate = true;
  auto& a = w.add({.host = 1});
  auto& b = w.add({.host = 2, .port = 40002});
  w.advance(3'000);
  ASSERT_TRUE(a.engine->registered());
  std::vector<std::vector<std::uint8_t>> frames;
  // All 50 frames are queued before deliver, so reordering can shuffle the whole batch.
  for (int i = 0; i < 50; ++i) {
    frames.push_back(frame(b.mac(), a.mac(), static_cast<std::uint8_t>(i)));
    a.engine->on_tap_frame(frames.back(), w.now);
  }
  const auto replays = b.engine->stats().drop_replay;
  w.deliver();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(count_frames(b, frames[static_cast<std::size_t>(i)]), 1u) << i;
  // At least 50 replay drops, one for each duplicate, while every frame was still delivered
  // exactly once.
  EXPECT_GE(b.engine->stats().drop_replay, replays + 50) << "each duplicate was refused";
}

}  // namespace
}  // namespace orvane::edge
