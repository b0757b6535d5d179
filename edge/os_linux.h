// The thin Linux layer under the engines: the tap device, UDP sockets with batched I/O, signals.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/engine/codec.h"
#include "edge/engine/edge_engine.h"

namespace orvane::edge::os {

// The engines' clock: monotonic for timers, wall clock for what the management port reports.
Now now();

// Reads one management request from `fd` into `buffer` and sends each reply line `handle` gives
// back to its sender, one datagram a line.
void answer_management(int fd, std::vector<char>& buffer,
                       const std::function<std::vector<std::string>(std::string_view)>& handle);

// One plain console line "{who}: {line}", flushed at once.
void say(const char* who, const std::string& line);

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct TapConfig {
  std::string name;
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 24;
  int mtu = 1400;
};

// Creates the tap interface, sets MAC, address, MTU and brings it up. Every frame read from or
// written to it starts with a VnetHdr (TCP segmentation and checksum offload are on). The interface
// disappears when the returned descriptor is closed. Throws std::runtime_error naming the cause.
Fd open_tap(const TapConfig& cfg);

// A non-blocking UDP socket bound to addr:port (addr in host byte order).
Fd open_udp(std::uint32_t addr, std::uint16_t port, int buffer_bytes);
// A non-blocking UDP socket on every address, IPv6 and IPv4 alike (IPv4 alone where the system has
// no IPv6).
Fd open_udp_any(std::uint16_t port, int buffer_bytes);
std::uint16_t local_port(int fd);

// An IPv4 or IPv6 literal (without brackets) or a host name.
std::optional<Endpoint> resolve(const std::string& host, std::uint16_t port);
// The address and prefix of the local interface that routes to `to` (prefix 0 when unknown, and
// for IPv6).
LocalNet local_net_toward(const Endpoint& to);
// This machine's addresses peers may reach it at, with `port`: up to two IPv4 addresses (no
// loopback or link-local; `first`, the one toward the supernode, leads) and two global IPv6
// addresses, none on the interface `skip` (the overlay).
std::vector<Endpoint> local_candidates(std::uint16_t port, const std::string& skip, std::uint32_t first);

// Datagrams queued here leave in one sendmmsg per flush. Runs of equal-sized datagrams to one
// destination (the segments of one TCP super-frame) travel as one segmentation-offload send when
// the kernel supports it, and the kernel cuts them into datagrams as late as possible.
class SendBatch {
 public:
  static constexpr std::size_t SLOTS = 64;
  static constexpr std::size_t SLOT_BYTES = 65000;
  static constexpr std::size_t MAX_SEGMENTS = 64;
  explicit SendBatch(int fd);
  void add(const Endpoint& to, ByteView packet);
  void flush();

 private:
  struct Slot {
    Endpoint to;
    std::size_t len = 0;
    std::size_t seg = 0;  // size of each datagram in the run
    std::size_t count = 0;
    bool closed = false;  // a shorter datagram ends a run
  };
  void send_one_by_one(std::size_t i);
  int fd_;
  bool ipv6_socket_;  // IPv4 destinations then travel as mapped IPv6 addresses
  bool gso_;
  std::vector<std::uint8_t> arena_;
  std::vector<Slot> slots_;
  std::vector<struct sockaddr_storage> addrs_;
  std::vector<struct iovec> iov_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<std::uint8_t> control_;
  std::size_t count_ = 0;
};

// Receives up to SLOTS reads per call with recvmmsg; a read coalesced by the kernel (receive
// offload) is split back into its datagrams.
class RecvBatch {
 public:
  static constexpr std::size_t SLOTS = 64;
  static constexpr std::size_t SLOT_BYTES = 65536;
  explicit RecvBatch(int fd);
  // Returns how many datagrams arrived (0 when none is waiting).
  std::size_t receive();
  ByteView packet(std::size_t i) const { return packets_[i].bytes; }
  Endpoint from(std::size_t i) const { return packets_[i].from; }
  // True when the last receive() filled every slot, so more may be waiting.
  bool full() const { return full_; }

 private:
  struct Datagram {
    ByteView bytes;
    Endpoint from;
  };
  int fd_;
  bool gro_;
  std::vector<std::uint8_t> arena_;
  std::vector<struct sockaddr_storage> addrs_;
  std::vector<struct iovec> iov_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<std::uint8_t> control_;
  std::vector<Datagram> packets_;
  bool full_ = false;
};

// Short-lived IPv4 sockets on ports of their own, for the engine's path searches: ids are never
// reused, so a late send on a closed one goes nowhere. Traffic on them is light (punches, then at
// most one peer's path), so they send and receive a datagram at a time.
class ExtraSockets {
 public:
  static constexpr std::size_t MAX = 256;
  std::optional<SocketId> open();  // nullopt at MAX or when the system has no socket to give
  void close(SocketId id);
  void send(SocketId id, const Endpoint& to, ByteView packet);
  // One pollfd per socket appended to fds, its id appended to ids.
  void watch(std::vector<struct pollfd>& fds, std::vector<SocketId>& ids) const;
  // Hands at most `max` datagrams waiting on id's socket to `handle`.
  void receive(SocketId id, int max, const std::function<void(ByteView, const Endpoint&)>& handle);

 private:
  std::map<SocketId, Fd> fds_;
  SocketId last_ = MAIN_SOCKET;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
};

// Blocks SIGTERM, SIGINT and SIGHUP and returns a signalfd that reports them.
Fd termination_signals();

Endpoint from_sockaddr(const struct sockaddr_storage& ss);

}  // namespace orvane::edge::os
