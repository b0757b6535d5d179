// Segmentation and coalescing offload between the tap device and the overlay. The tap device
// hands over TCP super-frames of up to 64 KiB; they are cut here into frames that fit the overlay
// MTU, so datagrams on the wire stay small. On the way in, consecutive segments of one TCP flow
// are merged back into one super-frame, so the kernel's TCP stack sees one write instead of dozens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "edge/engine/codec.h"

namespace orvane::edge {

// The device's per-frame offload header (struct virtio_net_hdr, native byte order).
struct VnetHdr {
  static constexpr std::size_t SIZE = 10;
  static constexpr std::uint8_t F_NEEDS_CSUM = 1;
  static constexpr std::uint8_t GSO_NONE = 0;
  static constexpr std::uint8_t GSO_TCPV4 = 1;
  static constexpr std::uint8_t GSO_TCPV6 = 4;
  static constexpr std::uint8_t GSO_ECN = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = GSO_NONE;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VnetHdr read(const std::uint8_t* p);
  void write(std::uint8_t* p) const;
};

// Internet checksum helpers.
std::uint32_t csum_add(std::uint32_t sum, ByteView data);
std::uint16_t csum_fold(std::uint32_t sum);

// Turns one frame as read from the device (header + frame) into complete frames: fills in a
// checksum left to the device, and cuts TCP super-frames into segments with their own headers and
// checksums. Calls emit for each. Returns false for a frame it cannot handle (dropped).
class Segmenter {
 public:
  bool split(const VnetHdr& h, std::span<std::uint8_t> frame, const std::function<void(ByteView)>& emit);

 private:
  std::vector<std::uint8_t> seg_ = std::vector<std::uint8_t>(65536 + 64);
};

// Merges consecutive segments of one IPv4 TCP flow into one super-frame for the device.
class Coalescer {
 public:
  using Sink = std::function<void(const VnetHdr&, ByteView)>;
  explicit Coalescer(Sink sink) : sink_(std::move(sink)) {}
  void add(ByteView frame);
  void flush();

 private:
  bool try_append(ByteView frame);
  void start(ByteView frame);

  Sink sink_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536 + 64);
  std::size_t len_ = 0;  // bytes held (headers + payload)
  std::size_t hdr_ = 0;  // Ethernet + IP + TCP header bytes
  std::size_t mss_ = 0;  // payload of the first segment
  std::size_t segments_ = 0;
  std::uint32_t next_seq_ = 0;
  bool closed_ = false;  // a short or PSH segment ends the run
};

}  // namespace orvane::edge
