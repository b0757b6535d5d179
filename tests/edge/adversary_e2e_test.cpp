// A hostile namespace against the real daemons: malformed and forged datagrams, hijack attempts,
// reflection toward a forged victim, registration floods, removed members and replays. The forged
// traffic comes from udp_forge; the datagrams are built with the protocol's own codec.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "edge/engine/codec.h"
#include "edge/engine/supernode_engine.h"
#include "tests/edge/overlay_fixture.h"

namespace orvane::edge::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The supernode's UDP endpoint in the lab, where every datagram forged toward the supernode is
// sent.
const std::string SUPERNODE_EP = NetnsLab::supernode_ip() + ":7654";
// Where the cookie sits in a CHALLENGE and where it goes in a REGISTER.
constexpr std::size_t CHALLENGE_COOKIE_AT = COMMON_HEADER_LEN + 8;
// Both offsets count from the start of the encoded message. The REGISTER offset adds up the sizes
// of the body fields before the cookie, and the --patch-from-reply specs below copy 8 bytes from
// one offset to the other.
constexpr std::size_t REGISTER_COOKIE_AT = COMMON_HEADER_LEN + 6 + 4 + 1 + 1 + 8 + 8;

// Draws six random bytes so each call gives a new source address for floods and reflection
// traffic.
Mac random_mac(std::mt19937_64& rng) {
  Mac m{};
  for (auto& b : m)
    b = static_cast<std::uint8_t>(rng());
  // Bit 0 of the first byte is the Ethernet group bit and bit 1 the locally administered bit.
  // Clearing the group bit keeps the address unicast; the malformed test shows a group MAC is
  // refused as a source.
  m[0] = static_cast<std::uint8_t>((m[0] & 0xfe) | 0x02);
  return m;
}

// Only the sealed header is encoded over the front; everything after it stays filler 0x5a, so the
// body is not a real sealed payload.
Bytes sealed(const CommunityId& c, MsgType type, const Mac& src, const Mac& dst, std::size_t payload) {
  Bytes p(SEALED_OVERHEAD + payload, 0x5a);
  encode_sealed_header(c, SealedHeader{type, src, dst, 0x1234, 1}, p.data());
  return p;
}

// Adds helpers on top of Overlay to write datagram files for udp_forge, run it inside a namespace,
// and read the supernode's member rows and ping loss.
class Adversary : public Overlay {
 protected:
  // The forged traffic targets this community, and the tests reading members(room_) rely on the
  // started edges being registered in it.
  const CommunityId room_ = community_id("e2e-room");

  // Writes one datagram per line as lowercase hex, high nibble first, into the lab directory and
  // returns the path. An empty datagram becomes an empty line.
  std::string datagram_file(const std::string& name, const std::vector<Bytes>& datagrams) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::string path = lab_->path(name);
    std::ofstream out(path);
    for (const Bytes& d : datagrams) {
      for (auto b : d)
        out << HEX[b >> 4] << HEX[b & 15];
      out << '\n';
    }
    return path;
  }

  // Runs udp_forge in namespace ns; returns the bytes it put on the wire (IP and UDP included).
  std::int64_t forge(int ns, std::vector<std::string> args) {
    // The forge binary goes first so that args becomes a full command line.
    args.insert(args.begin(), FORGE_BIN);
    const RunResult r = lab_->exec(lab_->ns(ns), args);
    EXPECT_EQ(r.status, 0) << r.output;
    const auto at = r.output.find("datagrams ");
    // Reads the integer after "datagrams " in the tool's output, with 10 skipping that word and
    // its space. It returns -1 when the word is missing, which the EXPECT_GT checks count as
    // failure.
    return at == std::string::npos ? -1 : std::atoll(r.output.c_str() + at + 10);
  }

  // The supernode's rows for one community: MAC -> public endpoint.
  std::map<std::string, std::string> members(const CommunityId& c) {
    std::map<std::string, std::string> out;
    // Rows come from the "edges" table read through port 5645 in the hub; a later row with the
    // same MAC overwrites an earlier one in the map.
    for (const auto& r : rows(lab_->hub(), 5645, "edges"))
      if (r.value("community", "") == community_hex(c))
        out[r.value("macaddr", "")] = r.value("sockaddr", "");
    return out;
  }
  // Finds edge i by its overlay address with the /16 suffix the rows carry. It returns empty when
  // the edge is not listed.
  std::string mac_of(int i) {
    for (const auto& r : rows(lab_->hub(), 5645, "edges"))
      if (r.value("ip4addr", "") == overlay_ip(i) + "/16")
        return r.value("macaddr", "");
    return "";
  }

  // Percentage of lost pings, or 100 when ping said nothing usable.
  double ping_loss(int from, int to, int count, const std::string& interval) {
    // -q prints only the summary and -W 1 caps each reply wait at one second.
    const RunResult r = lab_->exec(lab_->ns(from), {"ping", "-n", "-q", "-c", std::to_string(count), "-i",
                                                    interval, "-W", "1", overlay_ip(to)});
    const auto at = r.output.find("% packet loss");
    if (at == std::string::npos)
      return 100;
    // The loss figure is the word just before "% packet loss": rfind from before the percent sign
    // finds the preceding blank. For example, "200 received, 0% packet loss" gives 0.
    const auto start = r.output.rfind(' ', at - 1);
    return std::atof(r.output.c_str() + start + 1);
  }

  // Leaves edges 0 and 1 able to ping each other. Because it asserts inside, callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so a failure stops the test.
  void start_pair() {
    start_supernode();
    edges_ = {{0}, {1}};
    for (auto& x : edges_)
      start_edge(x);
    ASSERT_TRUE(eventually([&] { return ping(0, overlay_ip(1)); }, SETTLE_MS)) << logs(0) << logs(1);
  }

  // Edges started by start_pair, in edge-number order.
  std::vector<EdgeRun> edges_;
};

// Sends every malformed datagram once to the supernode and once to edge 0, then expects each
// daemon's malformed counter to rise by exactly the number sent, with all daemons alive and
// traffic still flowing.
TEST_F(Adversary, MalformedDatagramsCrashNothingAndAreCounted) {
  build(3);
  ASSERT_NO_FATAL_FAILURE(start_pair());
  // m is unicast; group has its group bit set, so the cases that use it as a source must be
  // refused.
  const Mac m{0x02, 1, 2, 3, 4, 5}, group{0x01, 0x00, 0x5e, 0, 0, 1};
  std::vector<Bytes> samples = {
      encode(room_, Register{m, 0x64400063, 16, 0, 1, 1, 0, 0, "x"}),
      encode(room_, RegisterAck{1, Endpoint{1, 1}, 60, 1, 1}),
      encode(room_, PeerInfo{1, m, 0x64400063, 16, Endpoint{1, 1}, 1, ""}),
      encode(room_, Unregistered{1, 1}),
      encode(room_, Deregister{m, 1}),
      encode(room_, Challenge{1, 1}),
      sealed(room_, MsgType::DATA, m, BROADCAST_MAC, 0),
      sealed(room_, MsgType::PING, m, m, 0),
      sealed(room_, MsgType::PONG, m, m, 0),
  };
  // The bad set starts with an empty datagram and a lone version byte, then adds a common header
  // and a sealed header each cut one byte short.
  std::vector<Bytes> bad = {{}, {PROTOCOL_VERSION}};
  bad.push_back(Bytes(samples[0].begin(), samples[0].begin() + COMMON_HEADER_LEN - 1));
  bad.push_back(Bytes(samples[6].begin(), samples[6].begin() + SEALED_HEADER_LEN - 1));
  for (const Bytes& s : samples)  // every message type cut by one byte
    bad.push_back(Bytes(s.begin(), s.end() - 1));
  // Only the version byte of a valid REGISTER changes, covering both neighbours of
  // PROTOCOL_VERSION and both byte extremes.
  for (int version : {0, 1, PROTOCOL_VERSION - 1, PROTOCOL_VERSION + 1, 255}) {
    Bytes b = samples[0];
    b[0] = static_cast<std::uint8_t>(version);
    bad.push_back(b);
  }
  for (std::size_t at : {std::size_t{2}, std::size_t{3}}) {  // reserved bits
    Bytes b = samples[6];
    b[at] = 0x80;
    bad.push_back(b);
  }
  // MAX_FRAME_LEN + 1 is the smallest payload over the limit; 60'000 is far over it but still fits
  // in one UDP datagram.
  bad.push_back(sealed(room_, MsgType::DATA, m, BROADCAST_MAC, MAX_FRAME_LEN + 1));  // oversize
  bad.push_back(sealed(room_, MsgType::DATA, m, BROADCAST_MAC, 60'000));
  bad.push_back(sealed(room_, MsgType::DATA, group, BROADCAST_MAC, 64));  // group MAC as source
  bad.push_back(encode(room_, Register{group, 0x64400063, 16, 0, 1, 1, 0, 0, ""}));
  bad.push_back(encode(room_, Deregister{group, 1}));
  for (std::uint8_t type :
       {std::uint8_t{0}, std::uint8_t{7}, std::uint8_t{15}, std::uint8_t{19}, std::uint8_t{255}}) {
    Bytes b = samples[6];  // an unknown type with a body of sealed size
    b[1] = type;
    bad.push_back(b);
  }
  const std::string file = datagram_file("malformed.hex", bad);
  const auto n = static_cast<std::int64_t>(bad.size());
  // Counters are read as deltas from these baselines, since start_pair's traffic comes earlier.
  const std::int64_t sn_before = supernode_stat("malformed"), edge_before = edge_drops(0, "malformed");
  const std::string edge_ep = lab_->underlay_ip(0) + ":" + std::to_string(edge_port(0));
  // Namespace 2 runs no edge in this test and only sends.
  EXPECT_GT(forge(2, {"--to", SUPERNODE_EP, "--file", file}), 0);
  EXPECT_GT(forge(2, {"--to", edge_ep, "--file", file}), 0);
  EXPECT_TRUE(eventually([&] { return supernode_stat("malformed") >= sn_before + n; }, SETTLE_MS));
  EXPECT_TRUE(eventually([&] { return edge_drops(0, "malformed") >= edge_before + n; }, SETTLE_MS));
  // The wait above only proves at least n; these exact checks catch a datagram counted twice.
  EXPECT_EQ(supernode_stat("malformed"), sn_before + n) << "each counted once";
  EXPECT_EQ(edge_drops(0, "malformed"), edge_before + n) << "each counted once";
  EXPECT_TRUE(lab_->alive(sn_pid_));
  for (auto& x : edges_)
    EXPECT_TRUE(lab_->alive(x.pid)) << x.index;
  // A ping in the other direction shows the overlay still works after the bad input.
  EXPECT_TRUE(ping(1, overlay_ip(0)));
}

// Three forgers try to take edge 1's registration: one from its own address that echoes real
// cookies, and two with spoofed sources. The supernode must refuse every move, keep the member's
// endpoint and keep relaying.
TEST_F(Adversary, ForgedRegistersDoNotMoveAMember) {
  build(4);
  ASSERT_NO_FATAL_FAILURE(block_direct_udp(1));  // 0 and 1 talk through the supernode only
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const std::string mac = mac_of(1);
  const auto parsed = parse_mac(mac);
  ASSERT_TRUE(parsed) << mac;
  // Edge 1's public endpoint before the attack, compared again at the end.
  const std::string where = members(room_)[mac];
  ASSERT_FALSE(where.empty());
  const std::int64_t refused_before = supernode_stat("refused_moves");

  // The strongest stranger proves its own address (it echoes the cookie) but has no claim.
  std::vector<Bytes> own;
  // Each of the three claim values is sent; accepting any one of them would move the member.
  for (std::uint64_t claim : {0ull, 1ull, 0xdeadbeefull})
    own.push_back(encode(room_, Register{*parsed, 0x6440000b, 16, 0, 99, 7, 0, claim, "evil"}));
  const std::string own_file = datagram_file("hijack_own.hex", own);
  // Forged sources: the member's own host on another port, and an unrelated address.
  const std::string forged_file = datagram_file(
      "hijack_forged.hex", {encode(room_, Register{*parsed, 0x6440000b, 16, 0, 99, 7, 0x1111, 0, "evil"})});
  // The three run at the same time, each sending 4000 datagrams at 400 per second, which is about
  // 10 seconds.
  const std::vector<pid_t> attackers = {
      lab_->spawn(lab_->ns(2),
                  {FORGE_BIN, "--to", SUPERNODE_EP, "--file", own_file, "--repeat", "4000", "--pps", "400",
                   "--patch-from-reply",
                   std::to_string(CHALLENGE_COOKIE_AT) + ":" + std::to_string(REGISTER_COOKIE_AT) + ":8"},
                  {}, "attack_own.log"),
      lab_->spawn(lab_->ns(2),
                  {FORGE_BIN, "--from", lab_->underlay_ip(1) + ":4444", "--to", SUPERNODE_EP, "--file",
                   forged_file, "--repeat", "4000", "--pps", "400"},
                  {}, "attack_same_host.log"),
      lab_->spawn(lab_->ns(2),
                  {FORGE_BIN, "--from", lab_->underlay_ip(3) + ":4444", "--to", SUPERNODE_EP, "--file",
                   forged_file, "--repeat", "4000", "--pps", "400"},
                  {}, "attack_other.log"),
  };
  // At least one forged REGISTER must reach the move check before loss is measured.
  ASSERT_TRUE(eventually([&] { return supernode_stat("refused_moves") > refused_before; }, SETTLE_MS))
      << lab_->log("attack_own.log");
  // 200 pings 0.05 s apart also take about 10 s, so the loss covers the attack window.
  const double loss = ping_loss(0, 1, 200, "0.05");
  std::printf("relayed ping loss during the hijack attempts: %.1f %%\n", loss);
  EXPECT_LT(loss, 1.0) << "relayed traffic kept flowing during the attack";
  // Each attacker gets SIGTERM and a 5'000 wait before the final checks.
  for (pid_t a : attackers)
    lab_->stop(a, SIGTERM, 5'000);
  EXPECT_EQ(members(room_)[mac], where) << "the registration stayed with its holder";
  // More than 100 refusals shows the forged REGISTERs kept arriving rather than a handful.
  EXPECT_GT(supernode_stat("refused_moves"), refused_before + 100);
}

// Sends traffic toward the supernode and edge 0 with the victim's address spoofed as the source.
// The replies the victim receives must add up to no more bytes than the attacker sent.
TEST_F(Adversary, BytesTowardAForgedVictimStayBelowWhatTheAttackerSent) {
  build(4);
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const int victim = 3;
  // A rule with no target only counts, which gives a byte counter for UDP arriving in the victim's
  // namespace.
  ASSERT_EQ(lab_->exec(lab_->ns(victim), {"iptables", "-A", "INPUT", "-p", "udp"}).status, 0);
  const auto victim_bytes = [&] {
    // -x prints exact counts. The first line whose first two fields are numbers and whose third is
    // udp or 17 gives the byte total, and -1 means no such line.
    const RunResult r = lab_->exec(lab_->ns(victim), {"iptables", "-nvx", "-L", "INPUT"});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::int64_t pkts = 0, bytes = 0;
      std::string proto;
      if (f >> pkts >> bytes >> proto && (proto == "udp" || proto == "17"))  // no target: protocol third
        return bytes;
    }
    return std::int64_t{-1};
  };
  std::mt19937_64 rng(7);
  const Mac m0 = *parse_mac(mac_of(0)), m1 = *parse_mac(mac_of(1));
  std::vector<Bytes> attack;
  // Each of the 50 rounds adds five datagrams. The two REGISTERs per round give the 100 challenges
  // awaited below, and the DATA and PING give the 100 unregistered answers.
  for (int i = 0; i < 50; ++i) {
    attack.push_back(encode(room_, Register{random_mac(rng), 0x64400063, 16, 0, rng(), 1, 0, 0, ""}));
    attack.push_back(
        encode(room_, Register{m1, 0x6440000b, 16, REGISTER_WANTS_MEMBERS, rng(), 1, rng(), rng(), ""}));
    attack.push_back(sealed(room_, MsgType::DATA, m0, BROADCAST_MAC, 0));  // answered by UNREGISTERED
    attack.push_back(sealed(room_, MsgType::PING, m1, m0, 1200));
    attack.push_back(encode(room_, Deregister{m0, rng()}));
  }
  const std::string file = datagram_file("reflect.hex", attack);
  const std::string victim_ep = lab_->underlay_ip(victim) + ":5555";
  const std::int64_t challenges = supernode_stat("challenges"), refusals = supernode_stat("unregistered");
  // sent sums the wire bytes of both runs, IP and UDP headers included. iptables also counts whole
  // IP packets, so the two figures compare directly.
  std::int64_t sent = forge(2, {"--from", victim_ep, "--to", SUPERNODE_EP, "--file", file});
  sent += forge(2, {"--from", victim_ep, "--to", lab_->underlay_ip(0) + ":" + std::to_string(edge_port(0)),
                    "--file", file});
  // Every REGISTER has been challenged and every sealed packet refused before the count is read.
  ASSERT_TRUE(eventually(
      [&] {
        return supernode_stat("challenges") >= challenges + 100 &&
               supernode_stat("unregistered") >= refusals + 100;
      },
      SETTLE_MS));
  const std::int64_t received = victim_bytes();
  std::printf("forged victim received %lld bytes; the attacker sent %lld\n", static_cast<long long>(received),
              static_cast<long long>(sent));
  EXPECT_GT(received, 0) << "the small answers did arrive";
  EXPECT_LE(received, sent) << "no amplification toward a forged source";
}

// One source sends 20'000 REGISTERs from random MACs, echoing cookies. The supernode must keep
// that source to 64 members of the room and still admit two real edges.
TEST_F(Adversary, RegistrationFloodFromOneSourceLeavesRoomForRealEdges) {
  build(3);
  start_supernode();
  std::mt19937_64 rng(11);
  std::vector<Bytes> flood;
  for (int i = 0; i < 20'000; ++i)
    flood.push_back(encode(room_, Register{random_mac(rng), 0x64400063, 16, 0, rng(), 1, 0, 0, ""}));
  const std::string file = datagram_file("flood.hex", flood);
  // At 4000 per second the burst takes about five seconds, and the patch spec puts a CHALLENGE
  // reply's cookie into each REGISTER.
  EXPECT_GT(forge(2, {"--to", SUPERNODE_EP, "--file", file, "--pps", "4000", "--patch-from-reply",
                      std::to_string(CHALLENGE_COOKIE_AT) + ":" + std::to_string(REGISTER_COOKIE_AT) + ":8"}),
            0);
  // A busy machine may drop some of the burst on its way in; nine in ten arriving is a flood.
  EXPECT_TRUE(eventually([&] { return supernode_stat("over_cap") >= 18'000 - 64; }, SETTLE_MS))
      << supernode_stat("over_cap");
  // 64 is one source's share and the rest count as over_cap, so 18'000 arrivals give at least
  // 18'000 - 64 over the cap.
  EXPECT_EQ(members(room_).size(), 64u) << "one source holds only its share";
  // The real edges run in namespaces 0 and 1, not in the flooding source's namespace 2.
  edges_ = {{0}, {1}};
  for (auto& x : edges_)
    start_edge(x);
  EXPECT_TRUE(eventually([&] { return ping(0, overlay_ip(1)) && ping(1, overlay_ip(0)); }, SETTLE_MS))
      << logs(0) << logs(1);
}

// Edges 0 and 1 move to room-b with key-b while edge 2 stays on room-a with key-a. Afterward no
// ping crosses between the two groups, and edge 2 stays up alone in room-a.
TEST_F(Adversary, RemovedMembersOldCommunityAndKeyReachNoOne) {
  build(3);
  start_supernode();
  std::vector<EdgeRun> e = {{0}, {1}, {2}};
  for (auto& x : e) {
    x.community = "room-a";
    x.key = "key-a";
    start_edge(x);
  }
  ASSERT_TRUE(eventually([&] { return ping(2, overlay_ip(0)) && ping(0, overlay_ip(1)); }, SETTLE_MS));
  // Member 2 is removed: the others get a new community and key, 2 keeps the old ones.
  for (int i : {0, 1}) {
    // Each edge must exit with status 0 before it restarts under the new community and key;
    // reusing the EdgeRun keeps its index.
    ASSERT_EQ(lab_->stop(e[static_cast<std::size_t>(i)].pid, SIGTERM, 5'000), std::optional<int>(0));
    e[static_cast<std::size_t>(i)].community = "room-b";
    e[static_cast<std::size_t>(i)].key = "key-b";
    start_edge(e[static_cast<std::size_t>(i)]);
  }
  ASSERT_TRUE(eventually([&] { return ping(0, overlay_ip(1)) && ping(1, overlay_ip(0)); }, SETTLE_MS));
  const std::string mac2 = mac_of(2);
  // Waits until room-a's rows on the supernode shrink to one.
  EXPECT_TRUE(eventually([&] { return members(community_id("room-a")).size() == 1; }, SETTLE_MS))
      << "the old community holds the removed member alone";
  EXPECT_EQ(members(community_id("room-a")).count(mac2), 1u);
  // Pings fail in both directions across the split.
  EXPECT_FALSE(ping(2, overlay_ip(0)));
  EXPECT_FALSE(ping(2, overlay_ip(1)));
  EXPECT_FALSE(ping(0, overlay_ip(2)));
  EXPECT_TRUE(lab_->alive(e[2].pid));
}

// Records edge 1's datagrams to edge 0, stops edge 1, and replays them from edge 1's old address
// and port. Edge 0 must drop each one as unknown or replay and deliver none to its interface.
TEST_F(Adversary, ReplayAfterTheSenderLeftDoesNotReachTheInterface) {
  build(3);
  ASSERT_NO_FATAL_FAILURE(start_pair());
  const int port0 = edge_port(0), port1 = edge_port(1);
  // A direct path means the recorded traffic goes from edge 1 straight to edge 0, not through the
  // supernode.
  ASSERT_TRUE(eventually([&] { return paths(0)[overlay_ip(1)] == "p2p"; }, SETTLE_MS));
  // Record what edge 1 sends edge 0 while it pings.
  const std::string recording = lab_->path("recorded.hex");
  // A packet socket on eth0 in namespace 0 sees IPv4 packets. For 6 seconds it keeps UDP ones from
  // edge 1's underlay address to edge 0's port and writes each UDP payload as one hex line, the
  // format datagram_file writes.
  const pid_t recorder = lab_->spawn(
      lab_->ns(0),
      {"python3", "-c",
       "import socket,struct,sys,time\n"
       "s=socket.socket(socket.AF_PACKET,socket.SOCK_DGRAM,socket.htons(0x0800));s.bind(('eth0',0))\n"
       "s.settimeout(0.2);out=open(sys.argv[1],'w');end=time.time()+float(sys.argv[2])\n"
       "print('recording',flush=True)\n"
       "while time.time()<end:\n"
       " try: ip=s.recv(70000)\n"
       " except socket.timeout: continue\n"
       " if len(ip)<28 or ip[9]!=17: continue\n"
       " h=(ip[0]&15)*4\n"
       " if socket.inet_ntoa(ip[12:16])!=sys.argv[3] or "
       "struct.unpack('>H',ip[h+2:h+4])[0]!=int(sys.argv[4]): continue\n"
       " out.write(ip[h+8:].hex()+'\\n');out.flush()\n",
       recording, "6", lab_->underlay_ip(1), std::to_string(port0)},
      {}, "recorder.log");
  // Pings start only after the recorder prints "recording", so none of them is missed.
  ASSERT_TRUE(
      eventually([&] { return lab_->log("recorder.log").find("recording") != std::string::npos; }, 5'000));
  EXPECT_TRUE(lab_->exec(lab_->ns(1), {"ping", "-n", "-c", "10", "-i", "0.2", overlay_ip(0)}).status == 0);
  lab_->stop(recorder, 0, 10'000);
  std::ifstream in(recording);
  // Counts newlines, one per recorded datagram; 10 pings must give at least 10.
  const auto lines = std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  ASSERT_GE(lines, 10) << "recorded edge 1's traffic";

  // Edge 1 goes away; edge 0 forgets it.
  ASSERT_EQ(lab_->stop(edges_[1].pid, SIGTERM, 5'000), std::optional<int>(0));
  // Waits up to 100'000 for edge 0 to drop its path to edge 1, so the replay meets a forgotten
  // peer.
  ASSERT_TRUE(eventually([&] { return paths(0).count(overlay_ip(1)) == 0; }, 100'000));
  // The interface's received-packet count before the replay, which must not change.
  const std::int64_t rx = tap_rx_packets(0);
  const std::int64_t dropped = edge_drops(0, "unknown") + edge_drops(0, "replay");
  // The forged source is exactly edge 1's old address and port.
  forge(2, {"--from", lab_->underlay_ip(1) + ":" + std::to_string(port1), "--to",
            lab_->underlay_ip(0) + ":" + std::to_string(port0), "--file", recording});
  // The two drop reasons are summed, so each replayed datagram may raise either counter.
  EXPECT_TRUE(eventually(
      [&] { return edge_drops(0, "unknown") + edge_drops(0, "replay") >= dropped + lines; }, SETTLE_MS));
  EXPECT_EQ(tap_rx_packets(0), rx) << "nothing of the replay reached the interface";
  EXPECT_TRUE(lab_->alive(edges_[0].pid));
}

}  // namespace
}  // namespace orvane::edge::testing
