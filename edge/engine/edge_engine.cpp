/*
 * Carries Ethernet frames between the local TAP and other members of a community as AES-GCM sealed
 * UDP packets, sent either straight to a peer or through the supernode. on_tap_frame and on_udp
 * handle incoming traffic, and tick drives the timers: supernode registration, peer expiry,
 * keepalive pings, hole punching, and at most one birthday path search at a time. A peer entry is
 * created when the supernode's PeerInfo introduces it. It becomes authenticated when its first
 * sealed packet opens, and it holds a per-sender session key and replay window. When a peer is
 * dropped, its proven session is remembered, so its old packets stay replays if it is introduced
 * again. The free functions before the class methods hold no state; they rank paths, pick punch
 * targets, and choose birthday roles and ports for the engine.
 */
#include "edge/engine/edge_engine.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "edge/engine/mgmt.h"

namespace orvane::edge {

using namespace timing;

namespace {

// Destination MAC, source MAC and ethertype: 6 + 6 + 2 bytes.
constexpr std::size_t ETH_HEADER_LEN = 14;
// Largest UDP payload over IPv4: 65535 minus a 20-byte IP header and an 8-byte UDP header.
// MAX_PLAIN is what is left for plaintext once sealing adds its overhead; send_sealed drops
// anything larger.
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;
constexpr std::size_t MAX_PLAIN = MAX_UDP_PAYLOAD - SEALED_OVERHEAD;

// Callers have already checked the frame against ETH_HEADER_LEN, so the first six bytes exist.
Mac frame_dst(ByteView f) {
  Mac m;
  std::memcpy(m.data(), f.data(), 6);
  return m;
}

// The source MAC follows the destination at bytes 6 to 11.
Mac frame_src(ByteView f) {
  Mac m;
  std::memcpy(m.data(), f.data() + 6, 6);
  return m;
}

// Appends "/" and the decimal prefix, so prefix 24 yields the address text followed by "/24".
std::string ip_with_prefix(std::uint32_t ip, std::uint8_t prefix) {
  return ip4_to_string(ip) + "/" + std::to_string(prefix);
}

}  // namespace

// Everything the engine knows about one other member, stored by MAC key in peers_. The fields fall
// into groups: addresses from the supernode and from direct packets, timers in monotonic
// milliseconds (the *_unix fields serve only the management view), and the receive-side crypto
// state.
struct EdgeEngine::Peer {
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  std::string desc;
  bool authenticated = false;

  Endpoint observed_ep;                   // as the supernode sees it
  Endpoint public_ep;                     // observed_ep, when punchable
  std::vector<Endpoint> reported;         // its own addresses, as it registered them
  Endpoint candidate_ep;                  // where a direct PING from it came from
  SocketId candidate_sock = MAIN_SOCKET;  // and the socket it arrived on
  Endpoint direct_ep;                     // confirmed by a direct PONG
  SocketId direct_sock = MAIN_SOCKET;     // the socket that PONG arrived on: the path's own
  // Set only by a direct PONG in handle_announce. While it is set, on_tap_frame sends straight to
  // direct_ep through direct_sock.
  bool p2p = false;
  // Time of the last confirming PONG; tick drops the path once this is older than P2P_TIMEOUT_MS.
  std::int64_t direct_ok_ms = 0;
  std::int64_t last_p2p_unix = 0;

  // Time of the last packet from this peer that opened. tick compares the later of this and
  // last_info_ms against PEER_EXPIRY_MS.
  std::int64_t last_auth_ms = 0;
  std::int64_t last_info_ms = 0;
  std::int64_t introduced_ms = 0;  // when this entry was made
  std::int64_t last_seen_unix = 0;

  std::int64_t next_punch_ms = 0;
  // Counts punch rounds since the addresses last changed. It picks fast or slow spacing, gates the
  // predicted probes, and must reach birthday::AFTER_ATTEMPTS before a search can start.
  int punch_attempts = 0;
  int predicted_sent = 0;           // probes at predicted ports in this round of punching
  std::int64_t next_search_ms = 0;  // no birthday search for this peer before then
  std::int64_t next_p2p_ping_ms = 0;
  std::int64_t next_relay_ping_ms = 0;

  // The proven session: packets claiming rx_session open under rx_key, and their counters go
  // through window. All three are replaced together when an introduced session is adopted.
  bool has_session = false;
  std::uint64_t rx_session = 0;
  std::unique_ptr<GcmKey> rx_key;
  ReplayWindow window;
  std::uint64_t introduced_session = 0;    // announced by the supernode, not yet proven
  std::unique_ptr<GcmKey> introduced_key;  // derived on the first packet that claims it

  // Hands judge_session only the four fields it reads.
  SessionView session_view() const { return {has_session, rx_session, last_auth_ms, introduced_session}; }
};

// Checks run in order. Example: with has=true and current=5, session 5 is Current. Session 7 with
// introduced=7 is Adopt. Session 3 with introduced=3 is Replay while the last packet under session
// 5 is younger than SESSION_TAKEOVER_MS, and Adopt after that. Because introduced 0 never matches,
// a session must be announced by the supernode before it can be taken up.
SessionVerdict judge_session(const SessionView& v, std::uint64_t session, std::int64_t now_ms) {
  if (v.has && session == v.current)
    return SessionVerdict::Current;
  if (session != v.introduced || v.introduced == 0)
    return SessionVerdict::Unintroduced;
  if (v.has && session < v.current && now_ms - v.last_auth_ms < SESSION_TAKEOVER_MS)
    return SessionVerdict::Replay;
  return SessionVerdict::Adopt;
}

// A zero prefix matches nothing, so an unset local net contains no address. For prefix 24 the mask
// is ~(0xffffffff >> 24) = 0xffffff00. Prefix 32 or more is handled on its own, because shifting a
// 32-bit value by 32 is undefined.
bool LocalNet::contains(std::uint32_t a) const {
  if (prefix == 0)
    return false;
  const std::uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (a & mask) == (addr & mask);
}

// True for addresses whose top three bits are 001, the 2000::/3 global unicast range.
bool global_ipv6(const Ip6& a) {
  return (a[0] & 0xe0) == 0x20;
}

namespace {
// Looks only at the first octet.
bool plain_ipv4(std::uint32_t a) {
  const std::uint32_t top = a >> 24;
  return top != 0 && top != 127 && top < 224;  // "this network", loopback, multicast and above
}
}  // namespace

bool punchable(const Endpoint& ep, const Endpoint& supernode, const LocalNet& local) {
  if (!ep.valid() || ep == supernode)
    return false;
  if (ep.v6)
    return global_ipv6(ep.addr6);
  const std::uint32_t top = ep.addr >> 24;
  if (top == 0 || top == 127 || top >= 224)  // "this network", loopback, multicast and above
    return false;
  return !local.contains(ep.addr) || local.contains(supernode.addr);
}

// Reported addresses are used only for a proven peer. IPv6 ones need a global IPv6 address of our
// own, and IPv4 ones need both sides to appear behind the same public host. The public and
// reflexive endpoints follow. Duplicates and the supernode are skipped, and the stable sort orders
// by rank while keeping insertion order among equal ranks.
std::vector<Endpoint> punch_targets(const PeerAddresses& peer, const PathContext& ctx) {
  std::vector<Endpoint> out;
  const auto add = [&](const Endpoint& ep) {
    if (ep.valid() && !(ep == ctx.supernode) && std::find(out.begin(), out.end(), ep) == out.end())
      out.push_back(ep);
  };
  if (peer.proven) {
    for (const Endpoint& ep : peer.reported) {
      if (ep.v6 && ctx.own_ipv6 && global_ipv6(ep.addr6))
        add(ep);
    }
    // One NAT: our public address and the peer's observed endpoint share a host, so its LAN
    // addresses may be reachable from here.
    const bool one_nat =
        ctx.own_public.valid() && !ctx.own_public.v6 && ctx.own_public.same_host(peer.observed);
    for (const Endpoint& ep : peer.reported) {
      if (!ep.v6 && one_nat && plain_ipv4(ep.addr))
        add(ep);
    }
  }
  add(peer.public_ep);
  add(peer.reflexive);
  std::stable_sort(out.begin(), out.end(), [&](const Endpoint& a, const Endpoint& b) {
    return path_rank(a, peer) > path_rank(b, peer);
  });
  return out;
}

// Ranks a path: 3 for IPv6, 2 for an IPv4 address the peer reported itself, 1 for anything else,
// such as a NAT mapping. The same ranking orders punch targets and decides whether a new direct
// path may replace the current one.
int path_rank(const Endpoint& ep, const PeerAddresses& peer) {
  if (ep.v6)
    return 3;
  if (std::find(peer.reported.begin(), peer.reported.end(), ep) != peer.reported.end())
    return 2;
  return 1;
}

// Produces observed.port + k for k from first up to first + count - 1, skipping k below 1 and
// ports above 65535. Example: port 40000 with first=1 and count=3 gives 40001, 40002 and 40003.
// IPv6 or invalid input gives an empty list.
std::vector<Endpoint> predicted_endpoints(const Endpoint& observed, int first, int count) {
  std::vector<Endpoint> out;
  if (!observed.valid() || observed.v6)
    return out;
  for (int k = first; k < first + count; ++k) {
    const int port = observed.port + k;
    if (k < 1 || port > 65535)
      continue;
    out.push_back(Endpoint{observed.addr, static_cast<std::uint16_t>(port)});
  }
  return out;
}

// Returns None unless both public endpoints are valid IPv4 on different addresses, our local port
// is known, and the peer reported at least one IPv4 address. A side "kept" its port when its
// public port equals its local port; the peer's first reported IPv4 address stands for its local
// port. Only when exactly one side kept its port does that side Spray (probe many ports of the
// peer's address), while the other side Scatters (opens many of its own sockets toward one
// endpoint).
BirthdayRole birthday_role(const Endpoint& own_public, std::uint16_t own_port, const Endpoint& peer_public,
                           const std::vector<Endpoint>& peer_reported) {
  if (!own_public.valid() || !peer_public.valid() || own_public.v6 || peer_public.v6 || own_port == 0 ||
      own_public.addr == peer_public.addr)
    return BirthdayRole::None;
  const auto peer_local =
      std::find_if(peer_reported.begin(), peer_reported.end(), [](const Endpoint& e) { return !e.v6; });
  if (peer_local == peer_reported.end())
    return BirthdayRole::None;
  const bool own_kept = own_public.port == own_port;
  const bool peer_kept = peer_public.port == peer_local->port;
  if (own_kept == peer_kept)
    return BirthdayRole::None;
  return own_kept ? BirthdayRole::Spray : BirthdayRole::Scatter;
}

// Returns count distinct ports from LOWEST_PORT to 65535, the same list for the same seed. count
// is clamped to the number of ports in that range, so the loop that rejects repeats can always
// finish.
std::vector<std::uint16_t> birthday_ports(std::uint64_t seed, int count) {
  constexpr int RANGE = 65536 - birthday::LOWEST_PORT;
  count = std::clamp(count, 0, RANGE);
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(count));
  std::unordered_set<std::uint16_t> seen;
  std::uint64_t x = seed;
  while (static_cast<int>(out.size()) < count) {
    // splitmix64: cheap, well spread, and the same ports for the same seed
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // z % RANGE lies in [0, RANGE), so the port lands between LOWEST_PORT and 65535.
    const auto port = static_cast<std::uint16_t>(birthday::LOWEST_PORT + z % RANGE);
    if (seen.insert(port).second)
      out.push_back(port);
  }
  return out;
}

// Puts the milliseconds in the upper 48 bits and the random bits in the lower 16, so a later run
// normally gets a larger id. judge_session's session < current test relies on that ordering.
// Milliseconds bits above 48 are shifted out.
std::uint64_t make_session_id(std::int64_t unix_ms, std::uint16_t random_bits) {
  return (static_cast<std::uint64_t>(unix_ms) << 16) | random_bits;
}

// Hashes "orvane-mac", a NUL separator, the community name and the IPv4 address in big-endian byte
// order with SHA-256, then keeps the first six bytes. The same community and address always give
// the same MAC.
Mac default_mac(std::string_view community, std::uint32_t ip4) {
  std::string input = "orvane-mac";
  input.push_back('\0');
  input.append(community);
  for (int i = 3; i >= 0; --i)
    input.push_back(static_cast<char>(ip4 >> (8 * i)));
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  Mac m;
  std::memcpy(m.data(), digest, 6);
  // Clearing bit 0 of the first byte makes the MAC unicast; setting bit 1 marks it locally
  // administered.
  m[0] = static_cast<std::uint8_t>((m[0] & 0xfe) | 0x02);  // unicast, locally administered
  return m;
}

// session is this run's id: it names the tx key and goes into every sealed header and REGISTER.
// cookie must come back in every supernode reply, and on_udp drops replies that carry another
// value.
EdgeEngine::EdgeEngine(EdgeConfig config, EdgeIo& io, std::uint64_t session, std::uint64_t cookie)
    : cfg_(std::move(config)),
      io_(io),
      cid_(community_id(cfg_.community)),
      community_key_(derive_community_key(cfg_.key, cfg_.community)),
      session_(session),
      tx_key_(std::make_unique<GcmKey>(derive_session_key(community_key_, cfg_.mac, session_))),
      tx_buf_(MAX_UDP_PAYLOAD + 64),
      rx_buf_(MAX_UDP_PAYLOAD + 64),
      cookie_(cookie) {
  // The key is needed only to derive the community key; keep no plaintext copy around.
  std::fill(cfg_.key.begin(), cfg_.key.end(), '\0');
  // fill overwrote the characters in place first; clear then empties the string.
  cfg_.key.clear();
}

EdgeEngine::~EdgeEngine() = default;

// A new supernode makes the old registration, its cookie and its claim meaningless, so all three
// are reset and a REGISTER goes out on the next tick. Setting the same endpoint again changes
// nothing.
void EdgeEngine::set_supernode(const Endpoint& ep, Now now) {
  if (ep == supernode_)
    return;
  supernode_ = ep;
  registered_ = false;
  sn_cookie_ = 0;
  claim_ = 0;
  next_register_ms_ = now.mono_ms;
}

EdgeEngine::Peer* EdgeEngine::find_peer(const Mac& mac) {
  auto it = peers_.find(mac_key(mac));
  return it == peers_.end() ? nullptr : it->second.get();
}

// Returns the existing entry if there is one. Otherwise, once MAX_UNPROVEN_PEERS unauthenticated
// entries exist, the oldest is evicted, or the new one is refused while that oldest is still
// inside UNPROVEN_GRACE_MS. MAX_PEERS caps the total. A remembered session for this MAC is
// restored into the new entry.
EdgeEngine::Peer* EdgeEngine::introduce(const Mac& mac, Now now) {
  const std::uint64_t k = mac_key(mac);
  if (auto it = peers_.find(k); it != peers_.end())
    return it->second.get();
  // Introductions that never prove themselves (members that never answer, or a flood of
  // registrations from one host) may not lock real members out: the oldest of them makes room.
  auto oldest = peers_.end();
  std::size_t unproven = 0;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second->authenticated)
      continue;
    ++unproven;
    if (oldest == peers_.end() || it->second->introduced_ms < oldest->second->introduced_ms)
      oldest = it;
  }
  if (unproven >= MAX_UNPROVEN_PEERS) {
    if (now.mono_ms - oldest->second->introduced_ms < UNPROVEN_GRACE_MS)
      return nullptr;
    // Remembered before erasing, so the evicted entry's replay state outlives it.
    remember_session(*oldest->second);
    peers_.erase(oldest);
  }
  if (peers_.size() >= MAX_PEERS)
    return nullptr;
  auto p = std::make_unique<Peer>();
  p->mac = mac;
  p->introduced_ms = now.mono_ms;
  // Starting the info clock at now keeps tick from expiring the new entry at once. Punch and
  // relay-ping times set to now make the next tick act on it.
  p->last_info_ms = now.mono_ms;
  p->next_punch_ms = now.mono_ms;
  p->next_relay_ping_ms = now.mono_ms;
  // A sender forgotten earlier comes back with what was proven of it: its old packets stay replays.
  if (auto r = remembered_.find(k); r != remembered_.end()) {
    p->has_session = true;
    p->rx_session = r->second.session;
    // Every counter up to the remembered highest counts as seen, so earlier packets of that
    // session stay replays even though the bitmap is gone.
    p->window = ReplayWindow::all_seen_up_to(r->second.highest);
    p->last_auth_ms = r->second.last_ms;
    p->rx_key = std::make_unique<GcmKey>(derive_session_key(community_key_, mac, r->second.session));
    remembered_.erase(r);
  }
  return (peers_[k] = std::move(p)).get();
}

// Only proven sessions are kept. When the table is full and this MAC is not in it yet, the entry
// with the oldest last_ms is evicted. Overwriting an existing MAC does not grow the table.
void EdgeEngine::remember_session(const Peer& p) {
  if (!p.has_session)
    return;
  if (remembered_.size() >= MAX_REMEMBERED_SESSIONS && !remembered_.count(mac_key(p.mac))) {
    auto oldest = std::min_element(remembered_.begin(), remembered_.end(), [](const auto& x, const auto& y) {
      return x.second.last_ms < y.second.last_ms;
    });
    remembered_.erase(oldest);
  }
  remembered_[mac_key(p.mac)] = {p.rx_session, p.window.highest(), p.last_auth_ms};
}

// Fixed-window limit: at most UNPROVEN_OPENS_PER_WINDOW adoptions per UNPROVEN_WINDOW_MS for peers
// not yet authenticated. Each one costs a key derivation and a GCM pass. The count resets once the
// window has elapsed.
bool EdgeEngine::take_unproven_budget(Now now) {
  if (now.mono_ms - unproven_window_ms_ >= UNPROVEN_WINDOW_MS) {
    unproven_window_ms_ = now.mono_ms;
    unproven_opens_ = 0;
  }
  if (unproven_opens_ >= UNPROVEN_OPENS_PER_WINDOW)
    return false;
  ++unproven_opens_;
  return true;
}

// Sets the flag that the next REGISTER carries; only a RegisterAck clears it. Requests are spaced
// by MEMBER_REQUEST_MS, and the REGISTER is pulled forward but never sent within REGISTER_RETRY_MS
// of the last one.
void EdgeEngine::ask_for_members(Now now) {
  if (want_members_ || now.mono_ms < next_members_request_ms_)
    return;
  want_members_ = true;
  next_members_request_ms_ = now.mono_ms + MEMBER_REQUEST_MS;
  next_register_ms_ = std::max(now.mono_ms, last_register_sent_ms_ + REGISTER_RETRY_MS);
}

// Oversize plaintext or an invalid destination is dropped before the counter moves. Every packet
// sent gets a new counter, starting at 1. That counter is the GCM nonce under the tx key, and the
// encoded header is the AAD.
void EdgeEngine::send_sealed(MsgType type, const Mac& dst, ByteView plain, const Endpoint& to, SocketId via) {
  if (plain.size() > MAX_PLAIN || !to.valid())
    return;
  SealedHeader h{type, cfg_.mac, dst, session_, ++tx_counter_};
  encode_sealed_header(cid_, h, tx_buf_.data());
  tx_key_->seal(h.counter, ByteView(tx_buf_.data(), SEALED_HEADER_LEN), plain,
                tx_buf_.data() + SEALED_HEADER_LEN);
  const ByteView packet(tx_buf_.data(), SEALED_OVERHEAD + plain.size());
  if (via == MAIN_SOCKET)
    io_.send_udp(to, packet);
  else
    io_.send_udp_via(via, to, packet);
}

// The stamp is the current monotonic time; the peer echoes it in its PONG, and handle_announce
// refuses a PONG stamped in the future.
void EdgeEngine::send_ping(const Peer& p, const Endpoint& to, Now now, SocketId via) {
  Announce a{cfg_.ip4, cfg_.prefix, static_cast<std::uint64_t>(now.mono_ms), cfg_.desc};
  const auto plain = encode(a);
  send_sealed(MsgType::PING, p.mac, plain, to, via);
}

// The list is compared after truncation to MAX_CANDIDATES, so a change past that limit causes no
// REGISTER.
void EdgeEngine::set_local_candidates(std::vector<Endpoint> eps, Now now) {
  if (eps.size() > MAX_CANDIDATES)
    eps.resize(MAX_CANDIDATES);
  if (eps == local_candidates_)
    return;
  local_candidates_ = std::move(eps);
  // The others should learn the new addresses now, not at the next refresh.
  if (registered_)
    next_register_ms_ = std::max(now.mono_ms, last_register_sent_ms_ + REGISTER_RETRY_MS);
}

// cookie_ lets this edge recognise replies; sn_cookie_ and claim_ are what the supernode handed
// out last. answering_challenge is false on the normal schedule and true when answering a
// Challenge. on_udp answers only while it is false, so each scheduled REGISTER allows at most one
// answer.
void EdgeEngine::send_register(Now now, bool answering_challenge) {
  if (!supernode_.valid())
    return;
  const std::uint8_t flags = want_members_ ? REGISTER_WANTS_MEMBERS : 0;
  Register r{cfg_.mac, cfg_.ip4,   cfg_.prefix, flags,     cookie_,
             session_, sn_cookie_, claim_,      cfg_.desc, local_candidates_};
  io_.send_udp(supernode_, encode(cid_, r));
  challenge_answered_ = answering_challenge;
  last_register_sent_ms_ = now.mono_ms;
  next_register_ms_ = now.mono_ms + (registered_ ? REGISTER_INTERVAL_MS : REGISTER_RETRY_MS);
}

// Tells the other machines' neighbour caches where this address lives now.
void EdgeEngine::send_gratuitous_arp() {
  // A 42-byte frame: a 14-byte Ethernet header followed by a 28-byte ARP request. Sender and
  // target IP are both our own address, and the target MAC stays zero.
  std::uint8_t f[42] = {};
  std::memcpy(f, BROADCAST_MAC.data(), 6);
  std::memcpy(f + 6, cfg_.mac.data(), 6);
  f[12] = 0x08, f[13] = 0x06;  // ARP
  f[14] = 0, f[15] = 1;        // Ethernet
  f[16] = 0x08, f[17] = 0x00;  // IPv4
  // Hardware address length 6, protocol address length 4.
  f[18] = 6, f[19] = 4;
  f[20] = 0, f[21] = 1;  // request
  std::memcpy(f + 22, cfg_.mac.data(), 6);
  for (int i = 0; i < 4; ++i) {
    f[28 + i] = static_cast<std::uint8_t>(cfg_.ip4 >> (24 - 8 * i));
    f[38 + i] = f[28 + i];
  }
  send_sealed(MsgType::DATA, BROADCAST_MAC, ByteView(f, sizeof f), supernode_);
  ++stats_.tx_group;
}

// Records which peer carries the MAC found in a frame, so on_tap_frame can address frames for that
// MAC to it. Group MACs and our own are skipped. Once MAX_LEARNED_MACS is reached, new MACs are
// refused but known ones are still refreshed.
void EdgeEngine::learn(const Mac& inner, const Mac& owner, Now now) {
  if (is_group(inner) || inner == cfg_.mac)
    return;
  const std::uint64_t k = mac_key(inner);
  if (!macs_.count(k) && macs_.size() >= MAX_LEARNED_MACS)
    return;
  auto& e = macs_[k];
  e.owner = owner;
  e.last_ms = now.mono_ms;
}

// Logs only when a direct path was actually in use. The socket is released before direct_sock is
// reset, and punching restarts on the next tick with fresh counts.
void EdgeEngine::drop_path(Peer& p, Now now, const char* why) {
  if (p.p2p) {
    log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) + ": " + why + ", using the supernode");
  }
  p.p2p = false;
  p.direct_ep = {};
  release_socket(p, p.direct_sock);
  p.direct_sock = MAIN_SOCKET;
  p.punch_attempts = 0;
  p.predicted_sent = 0;
  p.next_punch_ms = now.mono_ms;
}

// Packs the peer's addresses, including the candidate from a direct PING, and whether it is
// authenticated, for the free helper functions.
PeerAddresses EdgeEngine::addresses(const Peer& p) const {
  return {p.observed_ep, p.public_ep, p.reported, p.candidate_ep, p.authenticated};
}

void EdgeEngine::punch(Peer& p, Now now) {
  const PeerAddresses addrs = addresses(p);
  const bool own_ipv6 = std::any_of(local_candidates_.begin(), local_candidates_.end(),
                                    [](const Endpoint& e) { return e.v6 && global_ipv6(e.addr6); });
  // Without a direct path the rank is 0, so every target is pinged. With an IPv6 path (rank 3),
  // nothing ranks higher.
  const int current = p.p2p ? path_rank(p.direct_ep, addrs) : 0;
  for (const Endpoint& ep : punch_targets(addrs, {supernode_, local_net_, public_ep_, own_ipv6})) {
    if (path_rank(ep, addrs) > current)
      send_ping(p, ep, now, ep == p.candidate_ep ? p.candidate_sock : MAIN_SOCKET);
  }
  // Behind a NAT that maps each destination to the next port, the peer reaches us from a port a
  // little above the one the supernode saw; a few probes there open our side for it.
  if (!p.p2p && p.authenticated && p.punch_attempts >= 1 && p.predicted_sent < PREDICTED_PROBES) {
    // From the second round on, each round sends the next batch of port offsets. Offsets continue
    // from predicted_sent + 1 until PREDICTED_PROBES have gone out. For instance, with 4 per round
    // and 10 in all, the rounds send offsets 1–4, 5–8 and 9–10.
    const int n = std::min(PREDICTED_PER_ROUND, PREDICTED_PROBES - p.predicted_sent);
    for (const Endpoint& ep : predicted_endpoints(p.public_ep, p.predicted_sent + 1, n))
      send_ping(p, ep, now);
    p.predicted_sent += n;
  }
  ++p.punch_attempts;
  // The == test means this logs once, when the fast rounds run out.
  if (p.punch_attempts == PUNCH_FAST_ATTEMPTS && !p.p2p)
    log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) +
        ": no direct path yet, using the supernode");
  p.next_punch_ms = now.mono_ms + (p.punch_attempts < PUNCH_FAST_ATTEMPTS ? PUNCH_FAST_MS : PUNCH_SLOW_MS);
}

// Group frames always go through the supernode; multicast other than broadcast goes only when
// accept_multicast is set. A unicast frame whose MAC was learned is addressed to the peer that
// carries it. An unknown MAC keeps its own destination and goes through the supernode.
void EdgeEngine::on_tap_frame(ByteView frame, Now) {
  if (frame.size() < ETH_HEADER_LEN || frame.size() > MAX_FRAME_LEN) {
    ++stats_.drop_malformed;
    return;
  }
  const Mac dst = frame_dst(frame);
  if (is_group(dst)) {
    if (dst != BROADCAST_MAC && !cfg_.accept_multicast) {
      ++stats_.drop_multicast;
      return;
    }
    if (!supernode_.valid()) {
      ++stats_.drop_no_route;
      return;
    }
    send_sealed(MsgType::DATA, dst, frame, supernode_);
    ++stats_.tx_group;
    return;
  }
  Mac hdr_dst = dst;
  Peer* p = nullptr;
  if (auto it = macs_.find(mac_key(dst)); it != macs_.end()) {
    hdr_dst = it->second.owner;
    p = find_peer(hdr_dst);
  }
  if (p && p->p2p && !cfg_.force_relay) {
    send_sealed(MsgType::DATA, hdr_dst, frame, p->direct_ep, p->direct_sock);
    ++stats_.tx_p2p;
  } else if (supernode_.valid()) {
    send_sealed(MsgType::DATA, hdr_dst, frame, supernode_);
    ++stats_.tx_super;
  } else {
    ++stats_.drop_no_route;
  }
}

// Every packet must decode and carry our community id. Extra sockets accept only sealed packets
// from peers. Every other message must come from the supernode and echo cookie_, except
// Unregistered, which is checked against our own counters.
void EdgeEngine::on_udp(ByteView packet, const Endpoint& from, Now now, SocketId via) {
  auto pkt = decode_packet(packet);
  if (!pkt || pkt->community != cid_) {
    ++stats_.drop_malformed;
    return;
  }
  auto* s = std::get_if<Sealed>(&pkt->body);
  // The supernode only ever talks to the edge's own port; the extra sockets carry peers' packets.
  if (via != MAIN_SOCKET && (!s || from == supernode_)) {
    ++stats_.drop_malformed;
    return;
  }
  if (s) {
    handle_sealed(*s, from, via, now);
    return;
  }
  // Everything else speaks for the supernode and must come from it.
  if (!(from == supernode_)) {
    ++stats_.drop_malformed;
    return;
  }
  if (auto* ack = std::get_if<RegisterAck>(&pkt->body)) {
    if (ack->cookie != cookie_) {
      ++stats_.drop_spoofed;
      return;
    }
    // Stores the supernode's cookie and claim for later REGISTERs and the Deregister, and clears
    // the member request.
    const bool was = registered_;
    registered_ = true;
    sn_cookie_ = ack->sn_cookie;
    claim_ = ack->claim;
    want_members_ = false;
    last_ack_ms_ = now.mono_ms;
    last_ack_unix_ = now.unix_s;
    // The max never moves the next REGISTER earlier, and it puts it at least a full interval after
    // this ack.
    next_register_ms_ = std::max(next_register_ms_, now.mono_ms + REGISTER_INTERVAL_MS);
    // A first registration or a new public endpoint is announced with a gratuitous ARP.
    if (!was || !(ack->public_ep == public_ep_)) {
      public_ep_ = ack->public_ep;
      log("registered with supernode " + supernode_.to_string() + " as " + public_ep_.to_string());
      send_gratuitous_arp();
    }
  } else if (auto* ch = std::get_if<Challenge>(&pkt->body)) {
    if (ch->cookie != cookie_) {
      ++stats_.drop_spoofed;
      return;
    }
    // Stored for the REGISTER that answers this Challenge.
    sn_cookie_ = ch->sn_cookie;
    // One answer per REGISTER sent on the edge's own schedule, so challenges cannot drive it.
    if (!challenge_answered_)
      send_register(now, true);
  } else if (auto* info = std::get_if<PeerInfo>(&pkt->body)) {
    if (info->cookie != cookie_) {
      ++stats_.drop_spoofed;
      return;
    }
    on_peer_info(*info, now);
  } else if (auto* un = std::get_if<Unregistered>(&pkt->body)) {
    // Real only if it names a packet this run has sent.
    if (un->session != session_ || un->counter == 0 || un->counter > tx_counter_) {
      ++stats_.drop_spoofed;
      return;
    }
    if (registered_)
      log("supernode does not know this edge; registering again");
    registered_ = false;
    // Re-registers no sooner than REGISTER_RETRY_MS after the last REGISTER.
    next_register_ms_ = std::max(now.mono_ms, last_register_sent_ms_ + REGISTER_RETRY_MS);
  }
}

// Ignores our own MAC and gives up when introduce refuses a slot. A new session id replaces the
// pending one and drops its key, unless that id is already current or already pending. The key is
// then derived for the new id when its first packet arrives.
void EdgeEngine::on_peer_info(const PeerInfo& info, Now now) {
  if (info.mac == cfg_.mac)
    return;
  // Checked before introduce, which would create the entry.
  const bool known = find_peer(info.mac) != nullptr;
  Peer* slot = introduce(info.mac, now);
  if (!slot)
    return;
  Peer& p = *slot;
  p.last_info_ms = now.mono_ms;
  if (info.session != 0 && !(p.has_session && p.rx_session == info.session) &&
      info.session != p.introduced_session) {
    p.introduced_session = info.session;
    p.introduced_key.reset();
  }
  // An unpunchable endpoint becomes empty as the target, but observed_ep still keeps what the
  // supernode saw.
  const Endpoint target = punchable(info.public_ep, supernode_, local_net_) ? info.public_ep : Endpoint{};
  // Any change of addresses restarts punching with fresh counts on the next tick.
  if (!(p.public_ep == target) || !(p.observed_ep == info.public_ep) || p.reported != info.candidates) {
    p.observed_ep = info.public_ep;
    p.public_ep = target;
    p.reported = info.candidates;
    p.punch_attempts = 0;
    p.predicted_sent = 0;
    p.next_punch_ms = now.mono_ms;
  }
  if (!known) {
    p.next_relay_ping_ms = now.mono_ms;
    if (cfg_.verbose)
      log("supernode introduced " + mac_to_string(p.mac));
  }
}

// Our own packets are ignored. Only DATA may be addressed to a MAC other than ours, for example a
// broadcast or a MAC learned behind this edge. The verdict picks the key; open verifies it;
// success then updates session, window and authentication.
void EdgeEngine::handle_sealed(const Sealed& s, const Endpoint& from, SocketId via, Now now) {
  const SealedHeader& h = s.hdr;
  if (h.src == cfg_.mac)
    return;
  if (h.type != MsgType::DATA && h.dst != cfg_.mac)
    return;
  // Every check before the first key derivation or GCM pass costs a lookup, no more.
  Peer* p = find_peer(h.src);
  const SessionVerdict verdict =
      p ? judge_session(p->session_view(), h.session, now.mono_ms) : SessionVerdict::Unintroduced;
  GcmKey* key = nullptr;
  switch (verdict) {
    case SessionVerdict::Unintroduced:
      ++stats_.drop_unknown;
      // The supernode relays only for registered members: one we were not told about (or not
      // about its new run) means an introduction went missing.
      if (from == supernode_)
        ask_for_members(now);
      return;
    case SessionVerdict::Replay:
      ++stats_.drop_replay;
      return;
    case SessionVerdict::Current:
      // Freshness is checked before the open, but the counter is marked only after the tag
      // verifies, so a packet that fails to open uses up no counter.
      if (!p->window.fresh(h.counter)) {
        ++stats_.drop_replay;
        return;
      }
      key = p->rx_key.get();
      break;
    case SessionVerdict::Adopt:
      // Only unauthenticated peers draw on the throttle budget.
      if (!p->authenticated && !take_unproven_budget(now)) {
        ++stats_.drop_throttled;
        return;
      }
      if (!p->introduced_key)
        p->introduced_key = std::make_unique<GcmKey>(derive_session_key(community_key_, h.src, h.session));
      key = p->introduced_key.get();
      break;
  }
  if (!key->open(h.counter, s.aad, s.sealed, rx_buf_.data())) {
    ++stats_.drop_auth;
    return;
  }
  const ByteView plain(rx_buf_.data(), s.sealed.size() - GCM_TAG_LEN);
  if (verdict == SessionVerdict::Adopt) {
    // A peer that already had a session has started a new run. Its counters start over, so the
    // window is replaced, and its direct path is dropped so punching restarts.
    const bool restarted = p->has_session;
    p->has_session = true;
    p->rx_session = h.session;
    p->rx_key = std::move(p->introduced_key);
    p->introduced_session = 0;
    p->window = ReplayWindow{};
    if (restarted) {
      log("peer " + mac_to_string(p->mac) + " restarted");
      drop_path(*p, now, "peer restarted");
    }
  }
  // Marked only after the open succeeded.
  p->window.accept(h.counter);
  p->last_auth_ms = now.mono_ms;
  p->last_seen_unix = now.unix_s;
  if (!p->authenticated) {
    p->authenticated = true;
    // Maps the peer's own MAC to itself. The sweep in tick keeps entries whose key is their
    // owner's, so this one goes only when the peer expires.
    learn(p->mac, p->mac, now);
    p->next_punch_ms = now.mono_ms;  // the addresses it reported are worth trying now
  }
  // Direct means any source other than the supernode's endpoint.
  const bool direct = !(from == supernode_);
  if (h.type == MsgType::DATA) {
    handle_data(*p, plain, direct, now);
  } else {
    handle_announce(*p, h.type, plain, from, via, direct, now);
  }
}

// Frames shorter than an Ethernet header are dropped. Multicast other than broadcast is filtered
// unless accepted. The source MAC is learned as behind this peer before the frame goes to the TAP.
void EdgeEngine::handle_data(Peer& p, ByteView frame, bool direct, Now now) {
  if (frame.size() < ETH_HEADER_LEN) {
    ++stats_.drop_malformed;
    return;
  }
  const Mac dst = frame_dst(frame);
  if (is_group(dst) && dst != BROADCAST_MAC && !cfg_.accept_multicast) {
    ++stats_.drop_multicast;
    return;
  }
  learn(frame_src(frame), p.mac, now);
  ++(direct ? stats_.rx_p2p : stats_.rx_super);
  io_.write_tap(frame);
}

void EdgeEngine::handle_announce(Peer& p, MsgType type, ByteView plain, const Endpoint& from, SocketId via,
                                 bool direct, Now now) {
  const auto a = decode_announce(plain);
  if (!a) {
    ++stats_.drop_malformed;
    return;
  }
  // The address and prefix are logged only when they change; desc is copied every time.
  if (p.ip4 != a->ip4 || p.prefix != a->prefix) {
    p.ip4 = a->ip4;
    p.prefix = a->prefix;
    log("peer " + mac_to_string(p.mac) + " is " + ip_with_prefix(p.ip4, p.prefix) +
        (a->desc.empty() ? "" : " (" + a->desc + ")"));
  }
  p.desc = a->desc;
  // Relayed announces only refresh the address and description; paths come only from direct
  // packets, and never under force_relay.
  if (!direct || cfg_.force_relay)
    return;
  // Once a path is chosen, the search's other sockets are about to close: answering through them
  // would only pull the peer onto a port that is going away.
  if (p.p2p && via != MAIN_SOCKET && via != p.direct_sock)
    return;
  if (type == MsgType::PING) {
    // The reply echoes the PING's stamp, so the pinger can check it against its own clock.
    Announce reply{cfg_.ip4, cfg_.prefix, a->stamp, cfg_.desc};
    send_sealed(MsgType::PONG, p.mac, encode(reply), from, via);
    // Without a direct path, the PING's source and socket become the candidate, and punching runs
    // next tick to ping back that way.
    if (!p.p2p && !(p.candidate_ep == from && p.candidate_sock == via)) {
      p.candidate_ep = from;
      p.candidate_sock = via;
      p.next_punch_ms = now.mono_ms;
    }
    // The peer speaks from another port of the host our path leads to: after a search through its
    // symmetric NAT only the socket it settled on stays open, so follow it there (a PONG from it
    // moves the path: the latest among equals).
    if (p.p2p && from.same_host(p.direct_ep) && !(from == p.direct_ep) &&
        path_rank(from, addresses(p)) >= path_rank(p.direct_ep, addresses(p)))
      send_ping(p, from, now, via);
    return;
  }
  // A PONG that came straight back proves the path works both ways. A path already in use gives way
  // only to one at least as good (IPv6 over a shared LAN over NATs; the latest among equals).
  if (a->stamp > static_cast<std::uint64_t>(now.mono_ms))
    return;
  if (p.p2p && path_rank(from, addresses(p)) < path_rank(p.direct_ep, addresses(p)))
    return;
  // Logs only when the path is new or has moved to another endpoint or socket.
  if (!p.p2p || !(p.direct_ep == from) || p.direct_sock != via) {
    log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) + ": direct path via " +
        from.to_string() + (via == MAIN_SOCKET ? "" : " (extra socket " + std::to_string(via) + ")"));
  }
  // The first confirmation schedules the keepalive pings that maintain direct_ok_ms.
  if (!p.p2p)
    p.next_p2p_ping_ms = now.mono_ms + P2P_PING_MS;
  if (p.direct_sock != via) {
    release_socket(p, p.direct_sock);
    p.direct_sock = via;
    // Tell the peer at once which of our ports this is: it may have settled on another that is
    // about to close.
    send_ping(p, from, now, via);
  }
  // Every accepted PONG refreshes the path time used by tick's timeout.
  p.p2p = true;
  p.direct_ep = from;
  p.direct_ok_ms = now.mono_ms;
  p.last_p2p_unix = now.unix_s;
}

// Registration counts as lost after REGISTRATION_LOST_MS without an ack. Then each peer is
// expired, checked, pinged or punched. Finally the search advances and learned MACs are swept.
void EdgeEngine::tick(Now now) {
  if (supernode_.valid()) {
    if (registered_ && now.mono_ms - last_ack_ms_ > REGISTRATION_LOST_MS) {
      registered_ = false;
      log("supernode " + supernode_.to_string() + " silent; registering again");
      next_register_ms_ = now.mono_ms;
    }
    if (now.mono_ms >= next_register_ms_)
      send_register(now);
  }
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& p = *it->second;
    // A peer stays alive on its own authenticated packets or on the supernode's PeerInfo,
    // whichever came later.
    const std::int64_t heard = std::max(p.last_auth_ms, p.last_info_ms);
    if (now.mono_ms - heard > PEER_EXPIRY_MS) {
      if (p.authenticated)
        log("peer " + mac_to_string(p.mac) + " expired");
      // Learned MACs behind the peer go with it. Its session is remembered and its socket released
      // before the entry is erased.
      std::erase_if(macs_, [&](const auto& kv) { return kv.second.owner == p.mac; });
      remember_session(p);
      release_socket(p, p.direct_sock);
      it = peers_.erase(it);
      continue;
    }
    // The timeout is checked first, so a lost path is punched again in the same pass.
    if (p.p2p && now.mono_ms - p.direct_ok_ms > P2P_TIMEOUT_MS)
      drop_path(p, now, "direct path lost");
    if (!cfg_.force_relay) {
      if (p.p2p && now.mono_ms >= p.next_p2p_ping_ms) {
        send_ping(p, p.direct_ep, now, p.direct_sock);
        p.next_p2p_ping_ms = now.mono_ms + P2P_PING_MS;
      }
      // On a direct path, punching goes on only through the fast rounds, toward better paths.
      if (now.mono_ms >= p.next_punch_ms && (!p.p2p || p.punch_attempts < PUNCH_FAST_ATTEMPTS))
        punch(p, now);
      maybe_start_search(p, now);
    }
    // Without a direct path, a PING through the supernode keeps reaching the peer and refreshes
    // its view of our session.
    if (!p.p2p && supernode_.valid() && now.mono_ms >= p.next_relay_ping_ms) {
      send_ping(p, supernode_, now);
      p.next_relay_ping_ms = now.mono_ms + RELAY_PING_MS;
    }
    ++it;
  }
  // At most one search runs, and it advances once per tick.
  if (search_)
    run_search(now);
  // Runs about once a second. Entries keyed by their owner's own MAC are kept however old; they go
  // when the peer expires.
  if (now.mono_ms >= next_mac_sweep_ms_) {
    std::erase_if(macs_, [&](const auto& kv) {
      return kv.first != mac_key(kv.second.owner) && now.mono_ms - kv.second.last_ms > MAC_EXPIRY_MS;
    });
    next_mac_sweep_ms_ = now.mono_ms + 1'000;
  }
}

// State of the one running birthday search toward one peer. Rounds send one datagram per socket
// (Scatter) or per port (Spray), and sent tracks progress within the round.
struct EdgeEngine::Search {
  Mac peer{};
  BirthdayRole role = BirthdayRole::None;
  Endpoint target;                   // the peer's public endpoint
  std::vector<SocketId> sockets;     // scatter: the extra sockets, each punching toward target
  std::vector<std::uint16_t> ports;  // spray: this round's ports of target's address
  int round = 0;
  std::size_t sent = 0;  // datagrams of this round sent so far
  std::int64_t next_round_ms = 0;
  std::size_t total() const { return role == BirthdayRole::Scatter ? sockets.size() : ports.size(); }
};

// Starts only for an authenticated peer with no direct path, after enough punch rounds, outside
// its cooldown, and with a local candidate. The first candidate's port stands for our local port.
// The cooldown is set before sockets are opened, so a start that finds no sockets waits too.
void EdgeEngine::maybe_start_search(Peer& p, Now now) {
  if (search_ || p.p2p || !p.authenticated || p.punch_attempts < birthday::AFTER_ATTEMPTS ||
      now.mono_ms < p.next_search_ms || local_candidates_.empty())
    return;
  const BirthdayRole role =
      birthday_role(public_ep_, local_candidates_.front().port, p.public_ep, p.reported);
  if (role == BirthdayRole::None)
    return;
  p.next_search_ms = now.mono_ms + birthday::COOLDOWN_MS;
  auto s = std::make_unique<Search>();
  s->peer = p.mac;
  s->role = role;
  s->target = p.public_ep;
  s->next_round_ms = now.mono_ms;
  if (role == BirthdayRole::Scatter) {
    for (int i = 0; i < birthday::SOCKETS; ++i) {
      const auto id = io_.open_socket();
      if (!id)
        break;
      s->sockets.push_back(*id);
    }
    if (s->sockets.empty()) {
      log("peer " + mac_to_string(p.mac) + ": no sockets for a path search");
      return;
    }
  }
  log("peer " + mac_to_string(p.mac) + " " + ip4_to_string(p.ip4) +
      ": searching a path through a symmetric NAT (" +
      (role == BirthdayRole::Scatter ? std::to_string(s->sockets.size()) + " own ports"
                                     : std::to_string(birthday::PROBES) + " probes a round") +
      ")");
  search_ = std::move(s);
}

// Ends when the peer is gone, has a direct path, is unauthenticated, or has a new public endpoint.
// A new round starts only once the last one is fully sent and ROUND_MS has passed, and the search
// stops after round ROUNDS.
void EdgeEngine::run_search(Now now) {
  Search& s = *search_;
  Peer* p = find_peer(s.peer);
  if (!p || p->p2p || !p->authenticated || !(p->public_ep == s.target)) {
    end_search();
    return;
  }
  // For Spray the port list starts empty, so the first call opens round 1.
  if (s.sent >= s.total() && now.mono_ms >= s.next_round_ms) {
    if (s.round == birthday::ROUNDS) {
      log("peer " + mac_to_string(p->mac) + " " + ip4_to_string(p->ip4) + ": path search found nothing");
      end_search();
      return;
    }
    ++s.round;
    s.sent = 0;
    s.next_round_ms = now.mono_ms + birthday::ROUND_MS;
    if (s.role == BirthdayRole::Spray)
      s.ports = birthday_ports(cookie_ ^ mac_key(s.peer) ^ (static_cast<std::uint64_t>(s.round) << 56),
                               birthday::PROBES);
  }
  // At most PER_TICK datagrams per tick spread a round over several ticks.
  const std::size_t end = std::min(s.total(), s.sent + birthday::PER_TICK);
  for (; s.sent < end; ++s.sent) {
    if (s.role == BirthdayRole::Scatter)
      send_ping(*p, s.target, now, s.sockets[s.sent]);
    else
      send_ping(*p, Endpoint{s.target.addr, s.ports[s.sent]}, now);
  }
}

// Every extra socket closes, except the one that carries the peer's path.
void EdgeEngine::end_search() {
  // Moving search_ out first means release_socket no longer sees these sockets as the search's.
  // The socket kept for the path is closed later like any other.
  std::unique_ptr<Search> s = std::move(search_);
  Peer* p = find_peer(s->peer);
  for (SocketId id : s->sockets) {
    if (p && p->p2p && p->direct_sock == id)
      continue;
    // A candidate that came in on a closing socket is cleared with it.
    if (p && p->candidate_sock == id) {
      p->candidate_ep = {};
      p->candidate_sock = MAIN_SOCKET;
    }
    io_.close_socket(id);
  }
}

// The main socket is never closed here, and sockets the search still lists are left for end_search
// to close.
void EdgeEngine::release_socket(Peer& p, SocketId id) {
  if (id == MAIN_SOCKET)
    return;
  if (search_ && std::find(search_->sockets.begin(), search_->sockets.end(), id) != search_->sockets.end())
    return;  // the search closes it when it ends
  io_.close_socket(id);
  if (p.candidate_sock == id) {
    p.candidate_ep = {};
    p.candidate_sock = MAIN_SOCKET;
  }
}

// Sends the claim from the last ack, so the supernode can tell this Deregister belongs to the
// current registration.
void EdgeEngine::shutdown(Now) {
  if (!supernode_.valid())
    return;
  io_.send_udp(supernode_, encode(cid_, Deregister{cfg_.mac, claim_}));
}

// Lists only authenticated peers. It shows the direct endpoint when one is in use and otherwise
// the punchable public one, which may be empty. Rows are ordered by address, then MAC key.
std::vector<PeerView> EdgeEngine::peers() const {
  std::vector<PeerView> out;
  for (const auto& [k, p] : peers_) {
    if (!p->authenticated)
      continue;
    PeerView v;
    v.mac = p->mac;
    v.ip4 = p->ip4;
    v.prefix = p->prefix;
    v.p2p = p->p2p;
    v.sockaddr = p->p2p ? p->direct_ep : p->public_ep;
    v.desc = p->desc;
    v.last_seen = p->last_seen_unix;
    v.last_p2p = p->last_p2p_unix;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const PeerView& a, const PeerView& b) {
    return a.ip4 != b.ip4 ? a.ip4 < b.ip4 : mac_key(a.mac) < mac_key(b.mac);
  });
  return out;
}

// A parse error or unknown command yields a single line. Known commands yield a begin line, their
// rows and an end line.
std::vector<std::string> EdgeEngine::management(std::string_view request, Now) const {
  const MgmtParse parsed = parse_mgmt_request(request);
  if (!parsed.request)
    return {mgmt_error(parsed.tag, parsed.error)};
  const std::string& tag = parsed.request->tag;
  const std::string& cmd = parsed.request->cmd;
  std::vector<std::string> out;
  if (cmd == "edges") {
    out.push_back(mgmt_begin(tag, cmd));
    for (const PeerView& v : peers()) {
      // Relayed peers show mode "pSp"; an address of 0 shows as an empty string.
      out.push_back(mgmt_row(tag)
                        .str("mode", v.p2p ? "p2p" : "pSp")
                        .str("ip4addr", v.ip4 ? ip_with_prefix(v.ip4, v.prefix) : "")
                        .str("macaddr", mac_to_string(v.mac))
                        .str("sockaddr", v.sockaddr.valid() ? v.sockaddr.to_string() : "")
                        .str("desc", v.desc)
                        .num("last_seen", v.last_seen)
                        .num("last_p2p", v.last_p2p)
                        .done());
    }
  } else if (cmd == "supernodes") {
    out.push_back(mgmt_begin(tag, cmd));
    out.push_back(mgmt_row(tag)
                      .str("sockaddr", supernode_.valid() ? supernode_.to_string() : "")
                      .boolean("connected", registered_)
                      .str("public", public_ep_.valid() ? public_ep_.to_string() : "")
                      .num("last_seen", last_ack_unix_)
                      .done());
  } else if (cmd == "packetstats") {
    out.push_back(mgmt_begin(tag, cmd));
    // Each counter is cast to std::int64_t for the row's num field.
    const PacketStats& s = stats_;
    out.push_back(mgmt_row(tag)
                      .str("type", "p2p")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_p2p))
                      .num("rx_pkt", static_cast<std::int64_t>(s.rx_p2p))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "super")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_super))
                      .num("rx_pkt", static_cast<std::int64_t>(s.rx_super))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "super_broadcast")
                      .num("tx_pkt", static_cast<std::int64_t>(s.tx_group))
                      .done());
    out.push_back(mgmt_row(tag)
                      .str("type", "dropped")
                      .num("auth", static_cast<std::int64_t>(s.drop_auth))
                      .num("replay", static_cast<std::int64_t>(s.drop_replay))
                      .num("multicast", static_cast<std::int64_t>(s.drop_multicast))
                      .num("malformed", static_cast<std::int64_t>(s.drop_malformed))
                      .num("no_route", static_cast<std::int64_t>(s.drop_no_route))
                      .num("unknown", static_cast<std::int64_t>(s.drop_unknown))
                      .num("spoofed", static_cast<std::int64_t>(s.drop_spoofed))
                      .num("throttled", static_cast<std::int64_t>(s.drop_throttled))
                      .done());
  } else {
    return {mgmt_unknown(tag, cmd)};
  }
  out.push_back(mgmt_end(tag, cmd));
  return out;
}

}  // namespace orvane::edge
