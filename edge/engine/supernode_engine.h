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
#include "edge/engine/edge_engine.h"

namespace orvane::edge {

class SupernodeIo {
 public:
  virtual ~SupernodeIo() = default;
  virtual void send_udp(const Endpoint& to, ByteView packet) = 0;
  virtual void log(const std::string& line) = 0;
};

constexpr std::int64_t REGISTRATION_LIFETIME_MS = 60'000;
constexpr std::size_t MAX_REGISTRATIONS = 10'000;

struct SupernodeStats {
  std::uint64_t registrations = 0, relayed = 0, fanned_out = 0, unregistered_senders = 0, malformed = 0;
};

class SupernodeEngine {
 public:
  SupernodeEngine(SupernodeIo& io, bool verbose = false) : io_(io), verbose_(verbose) {}

  void on_udp(ByteView packet, const Endpoint& from, Now now);
  void tick(Now now);
  std::vector<std::string> management(std::string_view request, Now now) const;

  struct Edge {
    Mac mac{};
    std::uint32_t ip4 = 0;
    std::uint8_t prefix = 0;
    std::string desc;
    Endpoint ep;
    std::int64_t last_ms = 0;
    std::int64_t last_unix = 0;
  };
  // For inspection: the registered edges of one community.
  std::vector<Edge> edges(const CommunityId& c) const;
  const SupernodeStats& stats() const { return stats_; }

 private:
  using Community = std::unordered_map<std::uint64_t, Edge>;
  void on_register(const CommunityId& cid, const Register& r, const Endpoint& from, Now now);
  void relay(const CommunityId& cid, const Sealed& s, ByteView packet, const Endpoint& from, Now now);
  void send_info(const CommunityId& cid, const Edge& about, const Endpoint& to);

  SupernodeIo& io_;
  bool verbose_;
  std::map<CommunityId, Community> communities_;
  std::size_t total_ = 0;
  SupernodeStats stats_;
};

std::string community_hex(const CommunityId& c);

}  // namespace orvane::edge
