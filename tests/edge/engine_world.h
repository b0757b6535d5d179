// A fake network for the engines: a fake clock, edges and a supernode exchanging datagrams in
// memory, and a firewall predicate deciding which datagrams get lost.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "edge/engine/edge_engine.h"
#include "edge/engine/supernode_engine.h"

namespace orvane::edge::testing {

struct Datagram {
  Endpoint to;
  std::vector<std::uint8_t> bytes;
  SocketId via = MAIN_SOCKET;
};

class FakeEdgeIo : public EdgeIo {
 public:
  void send_udp(const Endpoint& to, ByteView p) override { out.push_back({to, {p.begin(), p.end()}}); }
  std::optional<SocketId> open_socket() override {
    if (open.size() >= socket_limit)
      return std::nullopt;
    open.insert(++last_socket);
    return last_socket;
  }
  void close_socket(SocketId id) override { misused += open.erase(id) == 0; }
  void send_udp_via(SocketId id, const Endpoint& to, ByteView p) override {
    if (!open.count(id)) {
      ++misused;
      return;
    }
    out.push_back({to, {p.begin(), p.end()}, id});
  }
  void write_tap(ByteView f) override { tap.emplace_back(f.begin(), f.end()); }
  void log(const std::string& line) override { logs.push_back(line); }
  std::set<SocketId> open;  // extra sockets
  SocketId last_socket = MAIN_SOCKET;
  std::size_t socket_limit = 100'000;
  int misused = 0;  // sends on, or closes of, sockets that are not open
  std::vector<Datagram> out;
  std::vector<std::vector<std::uint8_t>> tap;
  std::vector<std::string> logs;
};

class FakeSupernodeIo : public SupernodeIo {
 public:
  void send_udp(const Endpoint& to, ByteView p) override { out.push_back({to, {p.begin(), p.end()}}); }
  void log(const std::string& line) override { logs.push_back(line); }
  std::vector<Datagram> out;
  std::vector<std::string> logs;
};

inline std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// What stands between an edge and the rest of the fake network.
enum class FakeNat {
  None,
  PortRestricted,  // keeps the port; lets in only endpoints the edge has sent to
  Symmetric,       // a random port for every (socket, destination); lets in only that destination
};

struct EdgeNode {
  std::string name;
  FakeNat nat = FakeNat::None;
  Endpoint ep;   // as the supernode (and anything past its NAT) sees it
  Endpoint lan;  // optional: its address on a LAN it shares with other edges
  Endpoint v6;   // optional: its global IPv6 address
  // The address a datagram to `to` leaves from: IPv6 for IPv6, the LAN address within its LAN.
  Endpoint source_toward(const Endpoint& to) const {
    if (to.v6)
      return v6;
    if (lan.valid() && (to.addr >> 8) == (lan.addr >> 8))
      return lan;
    return ep;
  }
  bool reachable_at(const Endpoint& to) const {
    return to == ep || (lan.valid() && to == lan) || (v6.valid() && to == v6);
  }
  // The NAT's table: which public port a socket's datagrams to a destination leave from.
  struct Mapping {
    SocketId via;
    Endpoint to;
    std::uint16_t port;
  };
  std::vector<Mapping> mappings;
  std::vector<Endpoint> contacted;  // port-restricted: everyone the edge has sent to
  // Where a datagram from `via` to `to` appears to come from, opening the NAT for the answer.
  Endpoint nat_source(SocketId via, const Endpoint& to, const Endpoint& supernode, std::mt19937& rng) {
    if (nat == FakeNat::PortRestricted) {
      if (std::find(contacted.begin(), contacted.end(), to) == contacted.end())
        contacted.push_back(to);
      return ep;
    }
    for (const Mapping& m : mappings)
      if (m.via == via && m.to == to)
        return {ep.addr, m.port};
    // The supernode saw the edge at ep: that is the main socket's mapping toward it.
    std::uint16_t port = ep.port;
    while (!(via == MAIN_SOCKET && to == supernode) &&
           (port == ep.port ||
            std::any_of(mappings.begin(), mappings.end(), [&](const Mapping& m) { return m.port == port; })))
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1024, 65535)(rng));
    mappings.push_back({via, to, port});
    return {ep.addr, port};
  }
  // The socket a datagram to `to` from `from` reaches, if the NAT lets it in.
  std::optional<SocketId> admits(const Endpoint& from, const Endpoint& to) const {
    switch (nat) {
      case FakeNat::None:
        return reachable_at(to) ? std::optional<SocketId>(MAIN_SOCKET) : std::nullopt;
      case FakeNat::PortRestricted:
        if (to == ep && std::find(contacted.begin(), contacted.end(), from) != contacted.end())
          return MAIN_SOCKET;
        return std::nullopt;
      case FakeNat::Symmetric:
        for (const Mapping& m : mappings)
          if (to == Endpoint{ep.addr, m.port} && m.to == from)
            return m.via;
        return std::nullopt;
    }
    return std::nullopt;
  }
  FakeEdgeIo io;
  std::unique_ptr<EdgeEngine> engine;
  std::uint64_t cookie = 0;  // what the supernode must echo to this run of the edge
  bool online = true;
  Mac mac() const { return engine->config().mac; }
};

struct EdgeSpec {
  std::string community = "lan-party";
  std::string key = "correct horse";
  int host = 1;  // overlay 100.64.0.host/16, underlay 192.0.2.(10+host)
  bool accept_multicast = true;
  bool force_relay = false;
  std::uint16_t session_random = 0;
  std::uint16_t port = 40000;
  std::int64_t session_clock_offset_ms = 0;  // negative: the machine's clock went back
};

// A supernode key for one run; each restart of the fake supernode takes the next.
inline SecretKey supernode_secret(std::uint8_t run) {
  std::array<std::uint8_t, 32> k{};
  k.fill(static_cast<std::uint8_t>(0xa0 + run));
  return SecretKey(k);
}

class World {
 public:
  World() { sn_ = std::make_unique<SupernodeEngine>(sn_io_, supernode_secret(0)); }

  Now now{5'000'000, 1'800'000'000};
  const Endpoint sn_ep{ip(198, 51, 100, 1), 7654};
  // Return true to lose the datagram.
  std::function<bool(const Endpoint& from, const Endpoint& to)> firewall = [](auto&, auto&) { return false; };
  std::vector<std::vector<std::uint8_t>> sn_seen;  // every datagram that reached the supernode
  // Like a real network: datagrams of one round may arrive in any order, and each twice.
  bool reorder = false;
  bool duplicate = false;

  EdgeNode& add(const EdgeSpec& s) {
    auto n = std::make_unique<EdgeNode>();
    n->name = "edge" + std::to_string(s.host);
    n->ep = Endpoint{ip(192, 0, 2, 10 + s.host), s.port};
    EdgeConfig c;
    c.community = s.community;
    c.key = s.key;
    c.ip4 = ip(100, 64, 0, s.host);
    c.prefix = 16;
    c.mac = default_mac(s.community, c.ip4);
    c.desc = n->name;
    c.accept_multicast = s.accept_multicast;
    c.force_relay = s.force_relay;
    n->cookie = next_cookie();
    n->engine = std::make_unique<EdgeEngine>(
        c, n->io,
        make_session_id(now.unix_s * 1000 + now.mono_ms % 1000 + s.session_clock_offset_ms, s.session_random),
        n->cookie);
    n->engine->set_supernode(sn_ep, now);
    edges_.push_back(std::move(n));
    return *edges_.back();
  }

  // Replaces the edge's engine as a restart would: a new session and, by default, a new port.
  void restart(EdgeNode& n, const EdgeSpec& s) {
    n.ep = Endpoint{n.ep.addr, s.port};
    EdgeConfig c;
    c.community = s.community;
    c.key = s.key;
    c.ip4 = n.engine->config().ip4;
    c.prefix = 16;
    c.mac = n.engine->config().mac;
    c.desc = n.name;
    c.accept_multicast = s.accept_multicast;
    n.io = FakeEdgeIo{};
    n.cookie = next_cookie();
    n.engine = std::make_unique<EdgeEngine>(
        c, n.io,
        make_session_id(now.unix_s * 1000 + now.mono_ms % 1000 + s.session_clock_offset_ms, s.session_random),
        n.cookie);
    n.engine->set_supernode(sn_ep, now);
  }

  void restart_supernode() {
    sn_io_ = FakeSupernodeIo{};
    sn_ = std::make_unique<SupernodeEngine>(sn_io_, supernode_secret(++sn_runs_));
  }

  SupernodeEngine& supernode() { return *sn_; }
  // Hands n a supernode message as if from the supernode (a forger needs the cookie for that).
  void from_supernode(EdgeNode& n, const std::vector<std::uint8_t>& packet) {
    n.engine->on_udp(packet, sn_ep, now);
  }
  FakeSupernodeIo& supernode_io() { return sn_io_; }

  // Hands every queued datagram to its receiver until the network is quiet.
  void deliver() {
    for (int round = 0; round < 100; ++round) {
      std::vector<std::pair<Endpoint, Datagram>> queue;  // (from, datagram)
      for (auto& d : sn_io_.out)
        queue.push_back({sn_ep, std::move(d)});
      sn_io_.out.clear();
      for (auto& n : edges_) {
        for (auto& d : n->io.out) {
          const Endpoint from =
              n->nat == FakeNat::None ? n->source_toward(d.to) : n->nat_source(d.via, d.to, sn_ep, rng_);
          if (from.valid())  // no address of that family: the kernel would refuse the send
            queue.push_back({from, std::move(d)});
        }
        n->io.out.clear();
      }
      if (queue.empty())
        return;
      if (duplicate) {
        const std::size_t n = queue.size();
        for (std::size_t i = 0; i < n; ++i)
          queue.push_back(queue[i]);
      }
      if (reorder)
        std::shuffle(queue.begin(), queue.end(), rng_);
      for (auto& [from, d] : queue) {
        if (firewall(from, d.to))
          continue;
        if (d.to == sn_ep) {
          sn_seen.push_back(d.bytes);
          sn_->on_udp(d.bytes, from, now);
          continue;
        }
        for (auto& n : edges_) {
          if (!n->online)
            continue;
          if (const auto via = n->admits(from, d.to); via && (*via == MAIN_SOCKET || n->io.open.count(*via)))
            n->engine->on_udp(d.bytes, from, now, *via);
        }
      }
    }
  }

  void advance(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += timing::TICK_MS) {
      now.mono_ms += timing::TICK_MS;
      if (now.mono_ms % 1000 == 0)
        ++now.unix_s;
      sn_->tick(now);
      for (auto& n : edges_) {
        if (n->online)
          n->engine->tick(now);
      }
      deliver();
    }
  }

 private:
  std::uint64_t next_cookie() { return 0x5eed000000000000ull + ++cookies_; }

  std::uint64_t cookies_ = 0;
  std::uint8_t sn_runs_ = 0;
  std::mt19937 rng_{12345};
  FakeSupernodeIo sn_io_;
  std::unique_ptr<SupernodeEngine> sn_;
  std::vector<std::unique_ptr<EdgeNode>> edges_;
};

// An Ethernet frame with the given addresses, type 0x0800 and a recognisable payload.
inline std::vector<std::uint8_t> frame(const Mac& dst, const Mac& src, std::uint8_t fill = 0x5a,
                                       std::size_t payload = 64) {
  std::vector<std::uint8_t> f(14 + payload, fill);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

}  // namespace orvane::edge::testing
