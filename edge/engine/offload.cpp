/*
 * Holds checksum helpers and both directions of TCP offload for frames described by a VnetHdr (the
 * 10-byte virtio-net header layout). Segmenter::split turns one oversized GSO frame into MSS-sized
 * TCP segments in seg_, or just completes a requested checksum, and passes each result to emit.
 * Coalescer joins consecutive in-order IPv4 TCP segments of one flow into one large frame in buf_
 * and hands it to sink_ with a header asking for TCPv4 segmentation. The Coalescer keeps its held
 * frame and flow state between add calls, and a held frame is delivered only when a later add
 * fails to extend it or flush is called.
 */
#include "edge/engine/offload.h"

#include <cstring>

namespace orvane::edge {
namespace {

constexpr std::size_t ETH = 14;
constexpr std::uint16_t ETH_IPV4 = 0x0800;
constexpr std::uint16_t ETH_IPV6 = 0x86dd;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;
// Keeps the merged IP total length (len_ minus 14) under 65535, so the 16-bit writes in flush
// cannot truncate it.
constexpr std::size_t MAX_COALESCED = 65535 - 64;

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t ipv4_header_checksum(std::uint8_t* ip, std::size_t ihl) {
  // Zeroing the field first makes the sum cover the header as if its checksum were 0; ihl is the
  // header length in bytes.
  put16(ip + 10, 0);
  return static_cast<std::uint16_t>(~csum_fold(csum_add(0, ByteView(ip, ihl))));
}

// Sum of the TCP pseudo-header for IPv4 or IPv6.
std::uint32_t pseudo_sum(const std::uint8_t* ip, bool v6, std::size_t l4_len) {
  std::uint32_t s = 0;
  // Source and destination addresses: 32 bytes at offset 8 of an IPv6 header, 8 bytes at offset 12
  // of an IPv4 one.
  if (v6) {
    s = csum_add(s, ByteView(ip + 8, 32));
  } else {
    s = csum_add(s, ByteView(ip + 12, 8));
  }
  s += 6;  // TCP
  // The TCP length is added as two 16-bit halves, so a length above 65535 still sums correctly.
  s += static_cast<std::uint32_t>(l4_len >> 16) + static_cast<std::uint32_t>(l4_len & 0xffff);
  return s;
}

}  // namespace

VnetHdr VnetHdr::read(const std::uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHdr::write(std::uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

std::uint32_t csum_add(std::uint32_t sum, ByteView d) {
  // One's-complement sums are independent of word size: add 32-bit big-endian words into a
  // 64-bit accumulator (no carry can be lost below 2^32 words) and fold at the end.
  std::uint64_t s = sum;
  std::size_t i = 0;
  for (; i + 4 <= d.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, d.data() + i, 4);
    s += __builtin_bswap32(w);
  }
  // Two or three leftover bytes are added as 16-bit words, and a last odd byte as the high half of
  // a word, as if padded with zero.
  for (; i + 1 < d.size(); i += 2)
    s += static_cast<std::uint32_t>((d[i] << 8) | d[i + 1]);
  if (i < d.size())
    s += static_cast<std::uint32_t>(d[i] << 8);
  // Carries above bit 31 are folded back in, e.g. 0x100000002 becomes 0x3.
  while (s >> 32)
    s = (s & 0xffffffff) + (s >> 32);
  // Fold to 16 bits and back to the 32-bit form callers keep adding to.
  return csum_fold(static_cast<std::uint32_t>(s));
}

std::uint16_t csum_fold(std::uint32_t sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool Segmenter::split(const VnetHdr& h, std::span<std::uint8_t> f,
                      const std::function<void(ByteView)>& emit) {
  // The ECN bit is masked off, so it does not change which case applies.
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~VnetHdr::GSO_ECN);
  if (gso == VnetHdr::GSO_NONE) {
    if (h.flags & VnetHdr::F_NEEDS_CSUM) {
      const std::size_t field = std::size_t{h.csum_start} + h.csum_offset;
      // Both offsets come from the header, so a frame whose checksum field would lie past its end
      // is refused rather than written out of range.
      if (h.csum_start >= f.size() || field + 2 > f.size())
        return false;
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      std::uint16_t c =
          static_cast<std::uint16_t>(~csum_fold(csum_add(0, ByteView(f).subspan(h.csum_start))));
      put16(f.data() + field, c);
    }
    emit(f);
    return true;
  }
  if (gso != VnetHdr::GSO_TCPV4 && gso != VnetHdr::GSO_TCPV6)
    return false;
  const bool v6 = gso == VnetHdr::GSO_TCPV6;
  if (f.size() < ETH + 40 || get16(f.data() + 12) != (v6 ? ETH_IPV6 : ETH_IPV4))
    return false;
  const std::uint8_t* ip = f.data() + ETH;
  const std::size_t ihl = v6 ? 40 : std::size_t{(ip[0] & 0x0fu) * 4u};
  // The IPv4 protocol byte and the IPv6 next-header byte must both be TCP, so IPv6 frames with
  // extension headers are refused.
  if (ihl < 20 || (!v6 && ip[9] != 6) || (v6 && ip[6] != 6))
    return false;
  const std::size_t l4 = ETH + ihl;
  if (f.size() < l4 + 20)
    return false;
  const std::size_t thl = std::size_t{(f[l4 + 12] >> 4) * 4u};
  const std::size_t hdr = l4 + thl;
  const std::size_t mss = h.gso_size;
  // seg_ must hold the headers plus one full MSS of payload, or the frame is refused.
  if (thl < 20 || f.size() < hdr || mss == 0 || hdr + mss > seg_.size())
    return false;
  const std::uint32_t seq = get32(f.data() + l4 + 4);
  const std::uint16_t id = v6 ? 0 : get16(ip + 4);
  const std::uint8_t flags = f[l4 + 13];
  const std::size_t payload = f.size() - hdr;
  std::size_t off = 0;
  // The i == 0 condition lets a frame with no payload still emit one headers-only segment, after
  // which n == 0 ends the loop. For example, a 3000-byte payload with an MSS of 1448 gives
  // segments of 1448, 1448 and 104 bytes at sequence offsets 0, 1448 and 2896.
  for (std::size_t i = 0; off < payload || i == 0; ++i) {
    const std::size_t n = std::min(mss, payload - off);
    std::uint8_t* s = seg_.data();
    std::memcpy(s, f.data(), hdr);
    std::memcpy(s + hdr, f.data() + hdr + off, n);
    std::uint8_t* sip = s + ETH;
    if (v6) {
      put16(sip + 4, static_cast<std::uint16_t>(thl + n));
    } else {
      put16(sip + 2, static_cast<std::uint16_t>(ihl + thl + n));
      // Each IPv4 segment takes the next IP id after the original's; IPv6 has no id field here.
      put16(sip + 4, static_cast<std::uint16_t>(id + i));
      put16(sip + 10, ipv4_header_checksum(sip, ihl));
    }
    std::uint8_t* tcp = s + l4;
    put32(tcp + 4, seq + static_cast<std::uint32_t>(off));
    const bool last = off + n >= payload;
    std::uint8_t fl = flags;
    // FIN and PSH stay only on the last segment and CWR only on the first.
    if (!last)
      fl = static_cast<std::uint8_t>(fl & ~(TCP_FIN | TCP_PSH));
    if (i > 0)
      fl = static_cast<std::uint8_t>(fl & ~TCP_CWR);
    tcp[13] = fl;
    put16(tcp + 16, 0);
    std::uint32_t sum = pseudo_sum(sip, v6, thl + n);
    sum = csum_add(sum, ByteView(tcp, thl + n));
    put16(tcp + 16, static_cast<std::uint16_t>(~csum_fold(sum)));
    emit(ByteView(s, hdr + n));
    off += n;
    if (n == 0)
      break;
  }
  return true;
}

void Coalescer::add(ByteView f) {
  // A held frame is extended when f continues it; otherwise the held frame is flushed, and f
  // either starts a new one or passes straight through in start.
  if (len_ && try_append(f))
    return;
  flush();
  start(f);
}

void Coalescer::start(ByteView f) {
  // Only plain IPv4 TCP data segments without IP options are held back; anything else goes
  // straight through.
  const bool tcp4 = f.size() > ETH + 40 && get16(f.data() + 12) == ETH_IPV4 && f[ETH] == 0x45 &&
                    f[ETH + 9] == 6 && (get16(f.data() + ETH + 6) & 0x3fff) == 0;
  std::size_t thl = tcp4 ? std::size_t{(f[ETH + 20 + 12] >> 4) * 4u} : 0;
  const std::size_t hdr = ETH + 20 + thl;
  const std::size_t ip_len = tcp4 ? get16(f.data() + ETH + 2) : 0;
  const std::uint8_t fl = tcp4 ? f[ETH + 33] : 0;
  // Only ACK (0x10) and PSH may be set, so frames with SYN, FIN, RST, URG, ECE or CWR pass through
  // untouched. The same holds for frames whose IP length disagrees with their size and for frames
  // with no payload.
  if (!tcp4 || thl < 20 || ip_len + ETH != f.size() || f.size() <= hdr || (fl & ~(0x10 | TCP_PSH)) != 0) {
    sink_(VnetHdr{}, f);
    return;
  }
  std::memcpy(buf_.data(), f.data(), f.size());
  len_ = f.size();
  hdr_ = hdr;
  mss_ = f.size() - hdr;
  segments_ = 1;
  next_seq_ = get32(f.data() + ETH + 24) + static_cast<std::uint32_t>(mss_);
  // A segment with PSH closes the frame at once, so the next add flushes it.
  closed_ = (fl & TCP_PSH) != 0;
}

bool Coalescer::try_append(ByteView f) {
  // A segment is refused when the frame is closed, when it has no payload or more than the first
  // segment's MSS, or when it would push the frame past MAX_COALESCED.
  if (closed_ || f.size() <= hdr_ || f.size() - hdr_ > mss_ || len_ + (f.size() - hdr_) > MAX_COALESCED)
    return false;
  const std::uint8_t* a = buf_.data();
  const std::uint8_t* b = f.data();
  // Same Ethernet header, same IP version/header/TOS, same TTL and protocol, same addresses.
  if (std::memcmp(a, b, ETH + 2) != 0 || a[ETH + 8] != b[ETH + 8] || a[ETH + 9] != b[ETH + 9] ||
      std::memcmp(a + ETH + 12, b + ETH + 12, 8) != 0 || get16(b + ETH + 2) + ETH != f.size() ||
      (get16(b + ETH + 6) & 0x3fff) != 0)
    return false;
  const std::size_t l4 = ETH + 20;
  // Same ports, next sequence number, same acknowledgement, same header length and options.
  if (std::memcmp(a + l4, b + l4, 4) != 0 || get32(b + l4 + 4) != next_seq_ ||
      std::memcmp(a + l4 + 8, b + l4 + 8, 5) != 0 ||
      std::memcmp(a + l4 + 20, b + l4 + 20, hdr_ - l4 - 20) != 0)
    return false;
  const std::uint8_t fl = b[l4 + 13];
  if ((fl & ~(0x10 | TCP_PSH)) != 0)
    return false;
  const std::size_t n = f.size() - hdr_;
  std::memcpy(buf_.data() + len_, b + hdr_, n);
  len_ += n;
  ++segments_;
  next_seq_ += static_cast<std::uint32_t>(n);
  // PSH is ORed into the merged header, so a push on any segment survives.
  buf_[l4 + 13] = static_cast<std::uint8_t>(buf_[l4 + 13] | (fl & TCP_PSH));
  put16(buf_.data() + l4 + 14, get16(b + l4 + 14));  // the latest window
  // Segmentation by gso_size leaves only the last piece short, so a short segment must end the
  // merge.
  if (n < mss_ || (fl & TCP_PSH))
    closed_ = true;
  return true;
}

void Coalescer::flush() {
  if (!len_)
    return;
  ByteView out(buf_.data(), len_);
  // A lone segment keeps its own checksums and needs no offload header.
  if (segments_ == 1) {
    sink_(VnetHdr{}, out);  // complete as it arrived
  } else {
    std::uint8_t* ip = buf_.data() + ETH;
    const std::size_t l4 = ETH + 20;
    // For example, three 1448-byte payloads behind a 32-byte TCP header give len_ = 14 + 20 + 32 +
    // 4344 = 4410, so the IP length is 4396.
    put16(ip + 2, static_cast<std::uint16_t>(len_ - ETH));
    put16(ip + 10, ipv4_header_checksum(ip, 20));
    // Partial checksum: the device's stack treats the payload as verified (the overlay already
    // authenticated it) and completes the sum only if the frame leaves the machine again.
    const std::size_t tcp_len = len_ - l4;
    // The field holds the folded pseudo-header sum without complementing it, which is what
    // F_NEEDS_CSUM expects when csum_start points at the TCP header and csum_offset is 16.
    put16(buf_.data() + l4 + 16, csum_fold(pseudo_sum(ip, false, tcp_len)));
    VnetHdr h;
    h.flags = VnetHdr::F_NEEDS_CSUM;
    h.gso_type = VnetHdr::GSO_TCPV4;
    h.hdr_len = static_cast<std::uint16_t>(hdr_);
    h.gso_size = static_cast<std::uint16_t>(mss_);
    h.csum_start = static_cast<std::uint16_t>(l4);
    h.csum_offset = 16;
    sink_(h, out);
  }
  len_ = 0;
  segments_ = 0;
}

}  // namespace orvane::edge
