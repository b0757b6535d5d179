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

class EdgeIo {
 public:
  virtual ~EdgeIo() = default;
  virtual void send_udp(const Endpoint& to, ByteView packet) = 0;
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
}  // namespace timing

// Bounds on what others can make this edge remember.
constexpr std::size_t MAX_PEERS = 1024;
constexpr std::size_t MAX_LEARNED_MACS = 4096;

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
  EdgeEngine(EdgeConfig config, EdgeIo& io, std::uint64_t session);
  ~EdgeEngine();
  EdgeEngine(const EdgeEngine&) = delete;
  EdgeEngine& operator=(const EdgeEngine&) = delete;

  void set_supernode(const Endpoint& ep, Now now);
  void on_tap_frame(ByteView frame, Now now);
  void on_udp(ByteView packet, const Endpoint& from, Now now);
  void tick(Now now);
  void shutdown(Now now);

  std::vector<std::string> management(std::string_view request, Now now) const;

  std::vector<PeerView> peers() const;  // peers that have proved the key, ordered by address
  bool registered() const { return registered_; }
  const PacketStats& stats() const { return stats_; }
  const EdgeConfig& config() const { return cfg_; }

 private:
  struct Peer;
  Peer* find_peer(const Mac& mac);
  Peer* peer_for(const Mac& mac, Now now);  // nullptr when the table is full
  void handle_sealed(const Sealed& s, const Endpoint& from, Now now);
  void handle_announce(Peer& p, MsgType type, ByteView plain, const Endpoint& from, bool direct, Now now);
  void handle_data(Peer& p, ByteView frame, bool direct, Now now);
  void send_sealed(MsgType type, const Mac& dst, ByteView plain, const Endpoint& to);
  void send_ping(const Peer& p, const Endpoint& to, Now now);
  void send_register(Now now);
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
  bool registered_ = false;
  std::uint32_t register_cookie_ = 0;
  std::int64_t next_register_ms_ = 0;
  std::int64_t last_register_sent_ms_ = -1'000'000;
  std::int64_t last_ack_ms_ = 0;
  std::int64_t last_ack_unix_ = 0;
  Endpoint public_ep_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Peer>> peers_;
  struct MacEntry {
    Mac owner;
    std::int64_t last_ms;
  };
  std::unordered_map<std::uint64_t, MacEntry> macs_;
  std::int64_t next_mac_sweep_ms_ = 0;
  PacketStats stats_;
};

}  // namespace orvane::edge
