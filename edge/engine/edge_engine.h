// The edge's whole behaviour as a function of its inputs: frames from the tap device, datagrams
// from the network, and an explicit "now". Output goes through EdgeIo, so the engine does no I/O
// of its own and runs unchanged under a fake clock and fake peers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edge/engine/codec.h"
#include "edge/engine/crypto.h"

namespace orvane::edge {

struct Now {
  std::int64_t mono_ms = 0;  // monotonic clock, for every timer
  std::int64_t unix_s = 0;   // wall clock, only for what the management port reports
};

// Which local UDP socket a datagram leaves from or arrived on: the edge's own port, or one of the
// short-lived IPv4 sockets a path search through a symmetric NAT asks for (each gets a mapping of
// its own there). The I/O layer never reuses an id.
using SocketId = std::uint32_t;
constexpr SocketId MAIN_SOCKET = 0;

class EdgeIo {
 public:
  virtual ~EdgeIo() = default;
  virtual void send_udp(const Endpoint& to, ByteView packet) = 0;
  // An extra IPv4 socket on a port of its own; nullopt when none can be had.
  virtual std::optional<SocketId> open_socket() = 0;
  virtual void close_socket(SocketId id) = 0;
  // Sends from an extra socket (MAIN_SOCKET: the same as send_udp); an unknown id sends nothing.
  virtual void send_udp_via(SocketId from, const Endpoint& to, ByteView packet) = 0;
  virtual void write_tap(ByteView frame) = 0;
  virtual void log(const std::string& line) = 0;
};

struct EdgeConfig {
  std::string community;
  std::string key;
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 24;
  std::string desc;
  bool accept_multicast = false;
  bool force_relay = false;
  bool verbose = false;
};

namespace timing {
constexpr std::int64_t REGISTER_INTERVAL_MS = 20'000;
constexpr std::int64_t REGISTER_RETRY_MS = 1'000;
constexpr std::int64_t REGISTRATION_LOST_MS = 3 * REGISTER_INTERVAL_MS + 5'000;
constexpr std::int64_t PUNCH_FAST_MS = 1'000;
constexpr std::int64_t PUNCH_SLOW_MS = 5'000;
constexpr int PUNCH_FAST_ATTEMPTS = 10;
constexpr std::int64_t P2P_PING_MS = 5'000;
constexpr std::int64_t P2P_TIMEOUT_MS = 16'000;
constexpr std::int64_t RELAY_PING_MS = 10'000;
constexpr std::int64_t PEER_EXPIRY_MS = 90'000;
constexpr std::int64_t MAC_EXPIRY_MS = 300'000;
// A peer that has been silent this long may come back with an older session (its clock moved
// back across a restart); before that, an older session is a replay and is refused.
constexpr std::int64_t SESSION_TAKEOVER_MS = 30'000;
constexpr std::int64_t TICK_MS = 200;
// Home routers and Linux forget an idle UDP mapping after as little as 30 s; every keep-alive
// (direct PINGs, REGISTER toward the supernode, PINGs through it) comes well before that, so a
// direct path and the registration survive an idle game lobby.
constexpr std::int64_t SHORTEST_NAT_UDP_TIMEOUT_MS = 30'000;
// Ports a sequentially allocating NAT may give a peer's next mappings: this many probes per punching
// round past the first, at most PREDICTED_PROBES per round of punching.
constexpr int PREDICTED_PER_ROUND = 2;
constexpr int PREDICTED_PROBES = 16;
// How often an edge that heard from a member it was not introduced to asks for the member list.
constexpr std::int64_t MEMBER_REQUEST_MS = 5'000;
// Opening a packet of a sender not yet proven costs a GCM pass: at most this many per window.
constexpr std::int64_t UNPROVEN_WINDOW_MS = 100;
constexpr int UNPROVEN_OPENS_PER_WINDOW = 20;
// A real member proves itself within a round trip of its introduction; an unproven peer older than
// this may give its place to a newer introduction when the unproven table is full.
constexpr std::int64_t UNPROVEN_GRACE_MS = 5'000;
static_assert(P2P_PING_MS * 3 <= SHORTEST_NAT_UDP_TIMEOUT_MS, "direct keep-alive outlives a NAT mapping");
static_assert(REGISTER_INTERVAL_MS < SHORTEST_NAT_UDP_TIMEOUT_MS, "registration outlives a NAT mapping");
static_assert(RELAY_PING_MS < SHORTEST_NAT_UDP_TIMEOUT_MS, "relay keep-alive outlives a NAT mapping");
}  // namespace timing

// The birthday search between a port-preserving NAT and one that gives every destination a random
// port: the symmetric side opens BIRTHDAY_SOCKETS sockets and punches from each (every one a mapping
// of its own toward the peer), the other side probes BIRTHDAY_PROBES random ports of the peer's public
// address per round. One search at a time, for a peer that has shown the key and still has no direct
// path after BIRTHDAY_AFTER_ATTEMPTS rounds of punching; it ends at a direct path or after
// BIRTHDAY_ROUNDS rounds, and may run again for that peer only after BIRTHDAY_COOLDOWN_MS.
namespace birthday {
constexpr int SOCKETS = 256;
constexpr int PROBES = 1024;
constexpr int PER_TICK = 128;  // datagrams per engine tick: at most 640 a second
constexpr int ROUNDS = 4;
constexpr std::int64_t ROUND_MS = 3'000;
constexpr int AFTER_ATTEMPTS = 3;
constexpr std::int64_t COOLDOWN_MS = 120'000;
constexpr std::uint16_t LOWEST_PORT = 1024;  // NATs hand out ports above the privileged range
static_assert(PROBES / PER_TICK * timing::TICK_MS < ROUND_MS, "a round's probes leave within the round");
static_assert(SOCKETS / PER_TICK * timing::TICK_MS < ROUND_MS, "a round's punches leave within the round");
}  // namespace birthday

// Which part an edge plays in a birthday search with a peer. A NAT that kept the local port (the
// public port equals the port the edge registered for itself) is taken to map per socket; one that
// changed it, to map per destination.
enum class BirthdayRole { None, Scatter, Spray };
// own_public/peer_public: as the supernode sees them; own_port: this edge's local UDP port (0:
// unknown); peer_reported: the addresses the peer registered for itself, with its local port.
BirthdayRole birthday_role(const Endpoint& own_public, std::uint16_t own_port, const Endpoint& peer_public,
                           const std::vector<Endpoint>& peer_reported);
// `count` distinct ports from LOWEST_PORT up, drawn from `seed` (the same seed, the same ports).
std::vector<std::uint16_t> birthday_ports(std::uint64_t seed, int count);

// Bounds on what others can make this edge remember.
constexpr std::size_t MAX_PEERS = 1024;
// Peers introduced but not yet proven by an authenticated packet have a small table of their own.
constexpr std::size_t MAX_UNPROVEN_PEERS = 64;
constexpr std::size_t MAX_LEARNED_MACS = 4096;
// Newest session (and counter) of senders since forgotten, so their old traffic stays a replay.
constexpr std::size_t MAX_REMEMBERED_SESSIONS = 4096;

// What the receiver knows about a sender when a sealed packet arrives.
struct SessionView {
  bool has = false;           // a session has been proven before
  std::uint64_t current = 0;  // the proven session
  std::int64_t last_auth_ms = 0;
  std::uint64_t introduced = 0;  // the session the supernode last announced for the sender (0: none)
};
// Current: the proven session. Adopt: the announced one, to be proven by this packet. Replay: an
// older session while the current one is still speaking. Unintroduced: nobody vouched for it;
// dropped before any key is derived.
enum class SessionVerdict { Current, Adopt, Replay, Unintroduced };
SessionVerdict judge_session(const SessionView& v, std::uint64_t session, std::int64_t now_ms);

// The network the edge reaches its supernode through (prefix 0: unknown).
struct LocalNet {
  std::uint32_t addr = 0;
  std::uint8_t prefix = 0;
  bool contains(std::uint32_t a) const;
};
// Whether the edge may send hole-punching PINGs to an endpoint a PEER_INFO names: never loopback,
// "this network", multicast, reserved or broadcast, nor the supernode, and the edge's own LAN only
// when the supernode sits on it too (then a member can really register from there).
bool punchable(const Endpoint& ep, const Endpoint& supernode, const LocalNet& local);
// Global unicast IPv6 (2000::/3): no link-local, unique-local, loopback or multicast.
bool global_ipv6(const Ip6& a);

// What an edge knows of where a peer may be reached directly.
struct PeerAddresses {
  Endpoint observed;               // as the supernode sees it
  Endpoint public_ep;              // observed, when punchable
  std::vector<Endpoint> reported;  // the peer's own addresses, from its registration (unchecked)
  Endpoint reflexive;              // where a direct PING from it came from
  bool proven = false;             // it has shown the key
};
struct PathContext {
  Endpoint supernode;
  LocalNet local;
  Endpoint own_public;    // this edge as the supernode sees it
  bool own_ipv6 = false;  // this edge has a global IPv6 address
};
// Where to send hole-punching PINGs, best first, without repeats. Addresses a peer reported for
// itself are tried only once it has shown the key (so a stranger with the community id cannot aim
// the members at a third party): its global IPv6 addresses when this edge has one too, and its LAN
// IPv4 addresses only when both sit behind the same public address (one NAT).
std::vector<Endpoint> punch_targets(const PeerAddresses& peer, const PathContext& ctx);
// How good a direct path through ep is: IPv6 (no NAT on the way) over a LAN address behind a shared
// NAT over a path through NATs.
int path_rank(const Endpoint& ep, const PeerAddresses& peer);
// Where a NAT that hands out ports in sequence maps a peer's next connections: probes `first` to
// `first + count - 1` after the port the supernode saw (IPv4 only; none past port 65535).
std::vector<Endpoint> predicted_endpoints(const Endpoint& observed, int first, int count);

// Session ids grow with the sender's wall clock, so a restarted sender is recognised as newer.
std::uint64_t make_session_id(std::int64_t unix_ms, std::uint16_t random_bits);
// A stable, locally administered MAC for an address in a community: a restarted edge keeps it,
// so the other machines' neighbour caches stay right.
Mac default_mac(std::string_view community, std::uint32_t ip4);

struct PacketStats {
  std::uint64_t tx_p2p = 0, rx_p2p = 0;
  std::uint64_t tx_super = 0, rx_super = 0;
  std::uint64_t tx_group = 0;
  std::uint64_t drop_auth = 0, drop_replay = 0, drop_multicast = 0, drop_malformed = 0;
  std::uint64_t drop_no_route = 0;
  std::uint64_t drop_unknown = 0;    // a sender or session nobody introduced
  std::uint64_t drop_spoofed = 0;    // supernode messages without this edge's cookie
  std::uint64_t drop_throttled = 0;  // unproven senders over their budget
};

struct PeerView {
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  bool p2p = false;
  Endpoint sockaddr;
  std::string desc;
  std::int64_t last_seen = 0;
  std::int64_t last_p2p = 0;
};

class EdgeEngine {
 public:
  // cookie: random, echoed by the supernode in everything it sends this edge.
  EdgeEngine(EdgeConfig config, EdgeIo& io, std::uint64_t session, std::uint64_t cookie);
  ~EdgeEngine();
  EdgeEngine(const EdgeEngine&) = delete;
  EdgeEngine& operator=(const EdgeEngine&) = delete;

  void set_supernode(const Endpoint& ep, Now now);
  void set_local_net(const LocalNet& net) { local_net_ = net; }
  // This edge's own addresses and port, reported to the supernode for peers behind the same NAT or
  // with IPv6 (at most MAX_CANDIDATES are kept).
  void set_local_candidates(std::vector<Endpoint> eps, Now now);
  void on_tap_frame(ByteView frame, Now now);
  // via: the socket the datagram arrived on.
  void on_udp(ByteView packet, const Endpoint& from, Now now, SocketId via = MAIN_SOCKET);
  void tick(Now now);
  void shutdown(Now now);

  std::vector<std::string> management(std::string_view request, Now now) const;

  std::vector<PeerView> peers() const;  // peers that have proved the key, ordered by address
  bool registered() const { return registered_; }
  std::size_t peer_count() const { return peers_.size(); }  // proven or not
  const PacketStats& stats() const { return stats_; }
  const EdgeConfig& config() const { return cfg_; }

 private:
  struct Peer;
  Peer* find_peer(const Mac& mac);
  Peer* introduce(const Mac& mac, Now now);  // nullptr when the table is full
  void on_peer_info(const PeerInfo& info, Now now);
  bool take_unproven_budget(Now now);
  void ask_for_members(Now now);
  void remember_session(const Peer& p);
  void handle_sealed(const Sealed& s, const Endpoint& from, SocketId via, Now now);
  void handle_announce(Peer& p, MsgType type, ByteView plain, const Endpoint& from, SocketId via, bool direct,
                       Now now);
  void handle_data(Peer& p, ByteView frame, bool direct, Now now);
  void send_sealed(MsgType type, const Mac& dst, ByteView plain, const Endpoint& to,
                   SocketId via = MAIN_SOCKET);
  void send_ping(const Peer& p, const Endpoint& to, Now now, SocketId via = MAIN_SOCKET);
  void maybe_start_search(Peer& p, Now now);
  void run_search(Now now);
  void end_search();
  // Closes an extra socket of p's that no search holds any more.
  void release_socket(Peer& p, SocketId s);
  void send_register(Now now, bool answering_challenge = false);
  PeerAddresses addresses(const Peer& p) const;
  void punch(Peer& p, Now now);
  void send_gratuitous_arp();
  void learn(const Mac& inner, const Mac& owner, Now now);
  void drop_path(Peer& p, Now now, const char* why);
  void log(const std::string& line) { io_.log(line); }

  EdgeConfig cfg_;
  EdgeIo& io_;
  CommunityId cid_;
  SecretKey community_key_;
  std::uint64_t session_;
  std::uint64_t tx_counter_ = 0;
  std::unique_ptr<GcmKey> tx_key_;
  std::vector<std::uint8_t> tx_buf_;
  std::vector<std::uint8_t> rx_buf_;

  Endpoint supernode_;
  LocalNet local_net_;
  bool registered_ = false;
  std::uint64_t cookie_ = 0;
  std::uint64_t sn_cookie_ = 0;  // the supernode's proof that we receive at our address
  std::uint64_t claim_ = 0;      // our registration's secret, needed to move it to another address
  bool challenge_answered_ = false;
  bool want_members_ = false;
  std::int64_t next_members_request_ms_ = 0;
  std::int64_t unproven_window_ms_ = 0;
  int unproven_opens_ = 0;
  std::int64_t next_register_ms_ = 0;
  std::int64_t last_register_sent_ms_ = -1'000'000;
  std::int64_t last_ack_ms_ = 0;
  std::int64_t last_ack_unix_ = 0;
  Endpoint public_ep_;
  std::vector<Endpoint> local_candidates_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Peer>> peers_;
  struct MacEntry {
    Mac owner;
    std::int64_t last_ms;
  };
  std::unordered_map<std::uint64_t, MacEntry> macs_;
  struct RememberedSession {
    std::uint64_t session;
    std::uint64_t highest;
    std::int64_t last_ms;
  };
  std::unordered_map<std::uint64_t, RememberedSession> remembered_;
  std::int64_t next_mac_sweep_ms_ = 0;
  struct Search;
  std::unique_ptr<Search> search_;  // at most one birthday search at a time
  PacketStats stats_;
};

}  // namespace orvane::edge
