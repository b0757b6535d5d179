// The supernode's behaviour without I/O: registrations per community, relaying, fan-out of group
// frames, and introductions for hole punching. It never holds a key: sealed packets pass through
// byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edge/engine/codec.h"
#include "edge/engine/crypto.h"
#include "edge/engine/edge_engine.h"

namespace orvane::edge {

class SupernodeIo {
 public:
  virtual ~SupernodeIo() = default;
  virtual void send_udp(const Endpoint& to, ByteView packet) = 0;
  virtual void log(const std::string& line) = 0;
};

constexpr std::int64_t REGISTRATION_LIFETIME_MS = 60'000;
// A cookie is good in the period it was made and the next one.
constexpr std::int64_t COOKIE_PERIOD_MS = 30'000;
// Introduction rounds (the member list to an edge, or news of it to the others) per registration:
// a few at once, then one per interval, so no member can make the supernode flood the others.
constexpr int INTRODUCTION_BURST = 3;
constexpr std::int64_t MEMBER_LIST_INTERVAL_MS = 5'000;
// Bounds on what one source or one community can make the supernode remember; the global bound
// is the last line. Many edges of one party may share a public address behind one NAT.
constexpr std::size_t MAX_REGISTRATIONS = 10'000;
constexpr std::size_t MAX_PER_SOURCE_IP = 64;  // per IPv4 address or IPv6 /64
constexpr std::size_t MAX_PER_COMMUNITY = 256;

struct SupernodeStats {
  std::uint64_t registrations = 0, relayed = 0, fanned_out = 0, unregistered_senders = 0, malformed = 0;
  std::uint64_t challenges = 0, refused_moves = 0, over_cap = 0;
};

struct Registration {
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  std::string desc;
  Endpoint ep;
  std::uint64_t cookie = 0;          // the edge's own, echoed in everything sent to it
  std::uint64_t session = 0;         // introduced to the other members
  std::uint64_t claim = 0;           // handed to the edge in the acknowledgement
  std::vector<Endpoint> candidates;  // the edge's own addresses, passed on to the others unread
  std::int64_t last_ms = 0;
  std::int64_t last_unix = 0;
  int introductions = INTRODUCTION_BURST;  // rounds it may still cause now
  std::int64_t introductions_ms = 0;       // when the last one was given back
};

// Whether a REGISTER may take a MAC's registration. A registration stays where it is unless the
// new source is the same host (a restart, or its NAT handed out a new port), shows the claim that
// only the current holder received, or the current holder has been silent past its lifetime.
enum class RegistrationVerdict { Create, Refresh, Move, Refuse };
RegistrationVerdict judge_registration(const Registration* current, const Endpoint& from, std::uint64_t claim,
                                       std::int64_t now_ms);
// Takes one introduction round from the registration's allowance, if it has one left.
bool take_introduction(Registration& r, std::int64_t now_ms);
// What the per-source cap counts: an IPv4 address, or an IPv6 /64 (one site picks any address in
// its /64, so a single address would be no bound at all).
std::uint64_t source_key(const Endpoint& ep);

class SupernodeEngine {
 public:
  // secret keys the cookies and claims; a fresh random one per run is right.
  SupernodeEngine(SupernodeIo& io, const SecretKey& secret, bool verbose = false)
      : io_(io), secret_(secret), verbose_(verbose) {}

  void on_udp(ByteView packet, const Endpoint& from, Now now);
  void tick(Now now);
  std::vector<std::string> management(std::string_view request, Now now) const;

  using Edge = Registration;
  // The cookie a REGISTER from `from` must carry now.
  std::uint64_t cookie_for(const Endpoint& from, const CommunityId& cid, Now now) const;
  // For inspection: the registered edges of one community.
  std::vector<Edge> edges(const CommunityId& c) const;
  const SupernodeStats& stats() const { return stats_; }

 private:
  using Community = std::unordered_map<std::uint64_t, Edge>;
  std::uint64_t cookie_in_period(const Endpoint& from, const CommunityId& cid, std::int64_t period) const;
  bool cookie_valid(std::uint64_t cookie, const Endpoint& from, const CommunityId& cid, Now now) const;
  std::uint64_t claim_for(const CommunityId& cid, const Mac& mac, std::uint64_t edge_cookie) const;
  bool room_for(const CommunityId& cid, std::uint64_t source) const;
  void on_register(const CommunityId& cid, const Register& r, const Endpoint& from, Now now);
  void on_deregister(const CommunityId& cid, const Deregister& d, const Endpoint& from);
  void relay(const CommunityId& cid, const Sealed& s, ByteView packet, const Endpoint& from, Now now);
  void send_info(const CommunityId& cid, const Edge& about, const Edge& to);
  void forget(std::map<CommunityId, Community>::iterator cit, Community::iterator e);
  void count_source(std::uint64_t source, int delta);

  SupernodeIo& io_;
  SecretKey secret_;
  bool verbose_;
  std::map<CommunityId, Community> communities_;
  std::unordered_map<std::uint64_t, std::size_t> per_source_;
  std::size_t total_ = 0;
  SupernodeStats stats_;
};

std::string community_hex(const CommunityId& c);

}  // namespace orvane::edge
