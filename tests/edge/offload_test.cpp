/*
 * Tests the edge's offload code from both sides: Segmenter::split turns a super-frame plus its
 * VnetHdr into wire-sized segments through a callback and returns false when it rejects the input,
 * and Coalescer::add and flush merge consecutive segments back into one super-frame written
 * through its own callback. Frames come from tcp4_frame, which fills the headers by hand, and
 * every output is checked with ipv4_header_ok and tcp4_ok. These sum the headers independently
 * rather than trusting fields the code under test wrote. The coalescing test feeds Segmenter
 * output into Coalescer and splits the result again, so the two must agree byte for byte.
 */
#include "edge/engine/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace orvane::edge {
namespace {

// Header sizes of the frames tcp4_frame builds: an untagged Ethernet header and an IPv4 header
// without options.
constexpr std::size_t ETH = 14, IP = 20;

// Big-endian reads, since header fields are in network byte order.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Independent checks: a header or segment is valid when its one's-complement sum is all ones.
bool ipv4_header_ok(ByteView f) {
  // The header's own checksum field is inside the summed range, so a correct field makes the
  // folded sum all ones.
  return csum_fold(csum_add(0, f.subspan(ETH, IP))) == 0xffff;
}
// The pseudo-header is the 8 address bytes at IP offset 12, protocol 6 and the TCP length. For a
// 300-byte payload with no options, len is 320.
bool tcp4_ok(ByteView f) {
  const std::size_t len = f.size() - ETH - IP;
  std::uint32_t s = csum_add(0, f.subspan(ETH + 12, 8));
  s += 6 + static_cast<std::uint32_t>(len);
  s = csum_add(s, f.subspan(ETH + IP));
  return csum_fold(s) == 0xffff;
}

// An IPv4 TCP frame with `payload` bytes (a counting pattern from `first`), as a kernel would
// hand it over for segmentation: lengths of the whole super-frame, checksum left partial.
std::vector<std::uint8_t> tcp4_frame(std::size_t payload, std::uint32_t seq, std::uint8_t flags,
                                     std::uint8_t first = 0, std::size_t options = 0) {
  // The data offset is stored as thl / 4, so options must be a multiple of 4. For example, 12
  // option bytes give thl 32 and an offset of 8.
  const std::size_t thl = 20 + options;
  // The zero fill leaves both the IPv4 and the TCP checksum fields at zero, so any valid checksum
  // in the output was written by the code under test.
  std::vector<std::uint8_t> f(ETH + IP + thl + payload, 0);
  const std::uint8_t mac_a[6] = {2, 0, 0, 0, 0, 1}, mac_b[6] = {2, 0, 0, 0, 0, 2};
  std::memcpy(f.data(), mac_b, 6);
  std::memcpy(f.data() + 6, mac_a, 6);
  f[12] = 0x08;
  std::uint8_t* ip = f.data() + ETH;
  ip[0] = 0x45;
  const std::size_t tot = IP + thl + payload;
  // The total length covers the whole super-frame. For example, 10,000 payload bytes without
  // options give 10,040.
  ip[2] = static_cast<std::uint8_t>(tot >> 8), ip[3] = static_cast<std::uint8_t>(tot);
  // Identification 0x1234: the test below expects segment i to carry 0x1234 + i.
  ip[4] = 0x12, ip[5] = 0x34;
  ip[6] = 0x40;  // DF
  ip[8] = 64, ip[9] = 6;
  const std::uint8_t src[4] = {100, 64, 0, 1}, dst[4] = {100, 64, 0, 2};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  std::uint8_t* tcp = ip + IP;
  tcp[0] = 0x9c, tcp[1] = 0x40, tcp[2] = 0x23, tcp[3] = 0x28;
  tcp[4] = static_cast<std::uint8_t>(seq >> 24), tcp[5] = static_cast<std::uint8_t>(seq >> 16);
  tcp[6] = static_cast<std::uint8_t>(seq >> 8), tcp[7] = static_cast<std::uint8_t>(seq);
  tcp[11] = 0x77;  // ack
  tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  tcp[13] = flags;
  tcp[15] = 0xff;  // window
  for (std::size_t i = 0; i < options; ++i)
    tcp[20 + i] = 1;  // NOPs
  for (std::size_t i = 0; i < payload; ++i)
    f[ETH + IP + thl + i] = static_cast<std::uint8_t>(first + i);
  return f;
}

// Copies each emitted segment into an owned vector. A failed split is recorded as a test failure,
// but whatever was emitted is still returned.
std::vector<std::vector<std::uint8_t>> split(Segmenter& s, const VnetHdr& h, std::vector<std::uint8_t> f) {
  std::vector<std::vector<std::uint8_t>> out;
  EXPECT_TRUE(s.split(h, f, [&](ByteView seg) { out.emplace_back(seg.begin(), seg.end()); }));
  return out;
}

// hdr_len spans the Ethernet, IP and TCP headers, csum_start points at the TCP header, and offset
// 16 within it is the TCP checksum field. gso_size is the segment payload size.
VnetHdr tso(std::uint16_t mss, std::size_t thl = 20) {
  VnetHdr h;
  h.flags = VnetHdr::F_NEEDS_CSUM;
  h.gso_type = VnetHdr::GSO_TCPV4;
  h.hdr_len = static_cast<std::uint16_t>(ETH + IP + thl);
  h.gso_size = mss;
  h.csum_start = ETH + IP;
  h.csum_offset = 16;
  return h;
}

TEST(Offload, SegmentsTcpSuperFramesIntoValidSegments) {
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::size_t options;
  };
  // 10,000 bytes at 1360 give 8 segments, the last holding 480 bytes. An exact multiple gives 3
  // full segments, options with 1000 give 5, and 100 bytes give a single segment.
  const Case cases[] = {{10'000, 1360, 0}, {1360 * 3, 1360, 0}, {5'000, 1000, 12}, {100, 1360, 0}};
  for (const Case& c : cases) {
    Segmenter s;
    // 0xfffff000 is 4096 below 2^32, so in the 10,000-byte case the sequence number crosses zero
    // inside the fourth segment.
    const std::uint32_t seq = 0xfffff000;  // wraps inside the run
    const auto segs =
        split(s, tso(c.mss, 20 + c.options), tcp4_frame(c.payload, seq, 0x18 /* ACK|PSH */, 0, c.options));
    const std::size_t hdr = ETH + IP + 20 + c.options;
    // Ceiling division: a partial remainder still needs its own segment.
    ASSERT_EQ(segs.size(), (c.payload + c.mss - 1) / c.mss) << c.payload;
    std::size_t off = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& g = segs[i];
      const std::size_t n = g.size() - hdr;
      EXPECT_LE(n, c.mss);
      // Each segment's IPv4 total length must be rewritten to its own size, excluding the Ethernet
      // header.
      EXPECT_EQ(get16(g.data() + ETH + 2), g.size() - ETH);
      EXPECT_EQ(get16(g.data() + ETH + 4), 0x1234 + i) << "IPv4 id advances";
      // The cast makes the expected value wrap exactly as the 32-bit TCP field does.
      EXPECT_EQ(get32(g.data() + ETH + IP + 4), static_cast<std::uint32_t>(seq + off));
      const bool last = i + 1 == segs.size();
      EXPECT_EQ(g[ETH + IP + 13], last ? 0x18 : 0x10) << "PSH only on the last segment";
      EXPECT_TRUE(ipv4_header_ok(g)) << i;
      EXPECT_TRUE(tcp4_ok(g)) << i;
      for (std::size_t k = 0; k < n; ++k) {
        // ASSERT stops at the first wrong byte, so a shifted payload reports once instead of
        // thousands of times.
        ASSERT_EQ(g[hdr + k], static_cast<std::uint8_t>(off + k)) << "payload order";
      }
      off += n;
    }
    EXPECT_EQ(off, c.payload);
  }
}

TEST(Offload, CompletesPartialChecksumsAndRejectsJunk) {
  Segmenter s;
  auto f = tcp4_frame(300, 1, 0x10);
  // As the device leaves it: the checksum field holds the pseudo-header sum only.
  std::uint32_t pseudo = csum_add(0, ByteView(f).subspan(ETH + 12, 8)) + 6 + (f.size() - ETH - IP);
  const std::uint16_t folded = csum_fold(pseudo);
  // Stored uncomplemented and big-endian, as a device leaves a partial checksum.
  f[ETH + IP + 16] = static_cast<std::uint8_t>(folded >> 8);
  f[ETH + IP + 17] = static_cast<std::uint8_t>(folded);
  // The frame must start invalid, so the valid output below is the Segmenter's doing.
  EXPECT_FALSE(tcp4_ok(f));
  VnetHdr h = tso(0);
  // GSO_NONE with F_NEEDS_CSUM asks only for the checksum to be completed, so gso_size 0 is
  // accepted here while the same zero is refused with GSO_TCPV4 below.
  h.gso_type = VnetHdr::GSO_NONE;
  const auto segs = split(s, h, f);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_TRUE(tcp4_ok(segs[0]));

  struct Bad {
    const char* what;
    VnetHdr h;
    std::vector<std::uint8_t> f;
  };
  VnetHdr out_of_range = h;
  // 5000 lies far past the 354-byte frame.
  out_of_range.csum_start = 5000;
  VnetHdr udp_gso = tso(1000);
  udp_gso.gso_type = 3;
  auto not_ip = tcp4_frame(3000, 1, 0x10);
  // Changing byte 12 means the EtherType no longer marks IPv4.
  not_ip[12] = 0x12;
  const Bad bad[] = {{"checksum beyond the frame", out_of_range, f},
                     {"unknown offload type", udp_gso, tcp4_frame(3000, 1, 0x10)},
                     {"TCP offload on a non-IP frame", tso(1000), not_ip},
                     {"zero segment size", tso(0), tcp4_frame(3000, 1, 0x10)},
                     {"runt", tso(1000), std::vector<std::uint8_t>(30, 0)}};
  for (const Bad& b : bad) {
    // Each attempt works on a copy, so the case table itself is never handed to split.
    auto copy = b.f;
    int emitted = 0;
    EXPECT_FALSE(s.split(b.h, copy, [&](ByteView) { ++emitted; })) << b.what;
    // A rejection must also emit nothing: no partial output before the refusal.
    EXPECT_EQ(emitted, 0) << b.what;
  }
}

// One Coalescer write: the header it chose plus an owned copy of the frame.
struct Written {
  VnetHdr h;
  std::vector<std::uint8_t> f;
};

TEST(Offload, CoalescesConsecutiveSegmentsBackIntoOneSuperFrame) {
  Segmenter s;
  // 20,000 bytes at 1360 give 15 segments: 14 full ones and a last one of 960 bytes.
  const std::size_t payload = 20'000;
  const auto segs = split(s, tso(1360), tcp4_frame(payload, 1000, 0x18));
  std::vector<Written> out;
  Coalescer c([&](const VnetHdr& h, ByteView f) { out.push_back({h, {f.begin(), f.end()}}); });
  for (const auto& g : segs)
    c.add(g);
  // The writes are only counted after flush, so any run still held at the end is included.
  c.flush();
  ASSERT_EQ(out.size(), 1u);
  const Written& w = out[0];
  EXPECT_EQ(w.h.gso_type, VnetHdr::GSO_TCPV4);
  EXPECT_EQ(w.h.flags, VnetHdr::F_NEEDS_CSUM);
  EXPECT_EQ(w.h.gso_size, 1360);
  EXPECT_EQ(w.h.csum_start, ETH + IP);
  EXPECT_EQ(w.h.csum_offset, 16);
  EXPECT_EQ(w.h.hdr_len, ETH + IP + 20);
  ASSERT_EQ(w.f.size(), ETH + IP + 20 + payload);
  EXPECT_EQ(get16(w.f.data() + ETH + 2), w.f.size() - ETH);
  EXPECT_TRUE(ipv4_header_ok(w.f));
  EXPECT_EQ(get32(w.f.data() + ETH + IP + 4), 1000u);
  EXPECT_EQ(w.f[ETH + IP + 13], 0x18) << "the last segment's PSH is kept";
  for (std::size_t k = 0; k < payload; ++k)
    ASSERT_EQ(w.f[ETH + IP + 20 + k], static_cast<std::uint8_t>(k));
  // Splitting the coalesced frame again gives the original segments: the partial checksum is right.
  auto again = split(s, w.h, w.f);
  ASSERT_EQ(again.size(), segs.size());
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(again[i], segs[i]) << i;
  }
}

TEST(Offload, CoalescingStopsWhereTheFlowDoes) {
  Segmenter s;
  // 4000 bytes at 1000 make four full segments with sequence numbers 1, 1001, 2001 and 3001.
  const auto run = split(s, tso(1000), tcp4_frame(4000, 1, 0x10));  // 4 full segments
  ASSERT_EQ(run.size(), 4u);
  auto other_flow = run[1];
  // Flips a bit in the second byte of the TCP source port, making the frame belong to a different
  // flow.
  other_flow[ETH + IP + 1] ^= 1;  // source port
  // Sequence 5001 where 1001 would follow run[0], leaving a gap.
  auto gap = split(s, tso(1000), tcp4_frame(1000, 1 + 5000, 0x10))[0];
  auto syn = run[1];
  syn[ETH + IP + 13] = 0x12;
  // 42 zero bytes, whose EtherType is zero rather than IPv4.
  const std::vector<std::uint8_t> arp(42, 0);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t writes;
  };
  // For example, "non-TCP passes straight through" expects the ARP frame alone plus run[0] and
  // run[1] merged, which makes 2 writes. A break before a second frame flushes the first one
  // unmerged.
  const Case cases[] = {
      {"one flow in order", run, 1},
      {"other flow in between", {run[0], other_flow, run[1]}, 3},
      {"sequence gap", {run[0], gap}, 2},
      {"SYN is never merged", {run[0], syn}, 2},
      {"non-TCP passes straight through", {arp, run[0], run[1]}, 2},
      {"short segment ends the run", {split(s, tso(1000), tcp4_frame(1500, 1, 0x10))[1], run[1]}, 2},
  };
  for (const Case& k : cases) {
    std::vector<Written> out;
    Coalescer c([&](const VnetHdr& h, ByteView f) { out.push_back({h, {f.begin(), f.end()}}); });
    for (const auto& f : k.frames)
      c.add(f);
    c.flush();
    EXPECT_EQ(out.size(), k.writes) << k.what;
    std::size_t bytes_in = 0, bytes_out = 0;
    for (const auto& f : k.frames)
      bytes_in += f.size();
    for (const auto& w : out)
      bytes_out += w.f.size();
    // Merging drops repeated headers, so output can only shrink. It stays equal when nothing
    // merged.
    EXPECT_LE(bytes_out, bytes_in) << k.what;
    for (const auto& w : out) {
      // A frame written without GSO must carry no pending-checksum flag, so its checksum has to be
      // finished before the write.
      if (w.h.gso_type == VnetHdr::GSO_NONE) {
        EXPECT_EQ(w.h.flags, 0) << k.what << ": single frames go out complete";
      }
    }
  }
}

}  // namespace
}  // namespace orvane::edge
