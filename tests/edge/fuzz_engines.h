#pragma once

// What both edge fuzz harnesses run their input through: engines whose I/O goes nowhere,
// except that a frame the edge hands to its tap must never be a runt.

#include <cstdlib>
#include <string>

#include "edge/engine/edge_engine.h"
#include "edge/engine/supernode_engine.h"

namespace orvane::edge::fuzz {

class NullEdgeIo : public EdgeIo {
 public:
  void send_udp(const Endpoint&, ByteView) override {}
  std::optional<SocketId> open_socket() override { return std::nullopt; }
  void close_socket(SocketId) override {}
  void send_udp_via(SocketId, const Endpoint&, ByteView) override {}
  void write_tap(ByteView frame) override {
    if (frame.size() < 14)
      std::abort();
  }
  void log(const std::string&) override {}
};

class NullSupernodeIo : public SupernodeIo {
 public:
  void send_udp(const Endpoint&, ByteView) override {}
  void log(const std::string&) override {}
};

constexpr std::uint64_t EDGE_COOKIE = 0xc00c1e;

inline SecretKey supernode_secret() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x5f);
  return SecretKey(k);
}

inline EdgeConfig edge_config() {
  EdgeConfig c;
  c.community = "fuzz";
  c.key = "fuzz-key";
  c.mac = Mac{0x02, 1, 2, 3, 4, 5};
  c.ip4 = 0x64400001;
  c.prefix = 16;
  return c;
}

}  // namespace orvane::edge::fuzz
