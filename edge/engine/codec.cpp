/*
 * Turns overlay messages into big-endian byte strings and back. Writer appends fixed-width fields,
 * length-prefixed descriptions and endpoint lists. Reader consumes the same layouts and latches a
 * failure flag, so decoders read every field unconditionally and check once at the end through
 * finish, which also rejects trailing bytes. decode_packet first tries a fixed-offset parse for
 * sealed DATA, PING and PONG datagrams, which leaves views into the input for the caller to
 * authenticate and open; otherwise it dispatches on the type byte. Each encode overload mirrors
 * one decode case field for field, so both sides must change together.
 */
#include "edge/engine/codec.h"

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace orvane::edge {
namespace {

// Appends fields in network (big-endian) order: u16, u32 and u64 split into halves with the high
// half first, so u32(0x0A000001) yields 0A 00 00 01.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  void mac(const Mac& m) { bytes(m.data(), m.size()); }
  // Family (4 or 6), address, port.
  void endpoint(const Endpoint& e) {
    // The family byte tells Reader::endpoint how many address bytes follow, 16 or 4, before the
    // 2-byte port, so an endpoint takes 19 or 7 bytes.
    u8(e.v6 ? 6 : 4);
    if (e.v6)
      bytes(e.addr6.data(), e.addr6.size());
    else
      u32(e.addr);
    u16(e.port);
  }
  void candidates(const std::vector<Endpoint>& list) {
    // Entries past MAX_CANDIDATES are dropped, so the count byte never exceeds the limit that
    // Reader::candidates enforces.
    const std::size_t n = std::min(list.size(), MAX_CANDIDATES);
    u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
      endpoint(list[i]);
  }
  void desc(const std::string& d) {
    // The length is cut to MAX_DESC_LEN, so it fits in one byte and stays within the bound
    // Reader::desc checks.
    const std::size_t n = std::min(d.size(), MAX_DESC_LEN);
    u8(static_cast<std::uint8_t>(n));
    bytes(reinterpret_cast<const std::uint8_t*>(d.data()), n);
  }
  // Common 12-byte header: version, type, two zero reserved bytes, then the 8-byte community id,
  // the same layout decode_packet checks first.
  void header(const CommunityId& c, MsgType t) {
    u8(PROTOCOL_VERSION);
    u8(static_cast<std::uint8_t>(t));
    u16(0);
    bytes(c.data(), c.size());
  }
  // Moves the buffer out and leaves the Writer empty; each encode uses a fresh Writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads fields in order; any read past the end makes the reader fail for good.
class Reader {
 public:
  // Holds a view only, so the caller's bytes must outlive the Reader.
  explicit Reader(ByteView in) : in_(in) {}
  bool ok() const { return ok_; }
  // True only when no read failed and every byte was consumed; finish and decode_announce use this
  // to reject truncated and padded input alike.
  bool at_end() const { return ok_ && pos_ == in_.size(); }
  std::size_t pos() const { return pos_; }
  std::uint8_t u8() {
    // After a failure every read returns 0, so callers can read a whole message and test ok()
    // once.
    if (!need(1))
      return 0;
    return in_[pos_++];
  }
  std::uint16_t u16() {
    // The high byte is read in its own statement because the operands of | are unsequenced;
    // reading both inside one expression could swap the bytes.
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  Mac mac() {
    Mac m{};
    if (!need(m.size()))
      return m;
    std::memcpy(m.data(), in_.data() + pos_, m.size());
    pos_ += m.size();
    return m;
  }
  Endpoint endpoint() {
    Endpoint e;
    const std::uint8_t family = u8();
    // A family byte other than 4 or 6 fails the reader; the port is still read, but it returns 0
    // once the reader has failed.
    if (family == 6) {
      e.v6 = true;
      if (!need(e.addr6.size()))
        return e;
      std::memcpy(e.addr6.data(), in_.data() + pos_, e.addr6.size());
      pos_ += e.addr6.size();
    } else if (family == 4) {
      e.addr = u32();
    } else {
      ok_ = false;
    }
    e.port = u16();
    return e;
  }
  // A reported address must be usable as one: no zero address or port.
  std::vector<Endpoint> candidates() {
    // The count is checked before looping, so a byte such as 255 cannot cause more than
    // MAX_CANDIDATES endpoint reads.
    const std::size_t n = u8();
    if (n > MAX_CANDIDATES) {
      ok_ = false;
      return {};
    }
    std::vector<Endpoint> out;
    // Stops at the first failure; the partial list is returned, but finish then rejects the whole
    // message.
    for (std::size_t i = 0; i < n && ok_; ++i) {
      out.push_back(endpoint());
      if (!out.back().valid())
        ok_ = false;
    }
    return out;
  }
  std::string desc() {
    const std::size_t n = u8();
    // need(n) also fails the reader when fewer than n bytes remain, so the string is never built
    // from beyond the end.
    if (n > MAX_DESC_LEN || !need(n)) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  bool need(std::size_t n) {
    // pos_ never exceeds in_.size(), so the subtraction cannot wrap; one short read fails every
    // later one.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  ByteView in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Prefix lengths 1 to 32 are accepted for the IPv4 overlay address; 0 is also what a failed read
// yields, so it is refused.
bool valid_prefix(std::uint8_t p) {
  return p >= 1 && p <= 32;
}

template <class T>
std::optional<Body> finish(Reader& r, T&& v) {
  if (!r.at_end())
    return std::nullopt;
  return Body{std::forward<T>(v)};
}

}  // namespace

// These types carry an encrypted payload, a sealed header plus ciphertext and tag, rather than
// parsed fields.
bool is_sealed(MsgType t) {
  return t == MsgType::DATA || t == MsgType::PING || t == MsgType::PONG;
}

bool Endpoint::valid() const {
  if (port == 0)
    return false;
  // An endpoint with port 0 or an all-zero address cannot be sent to, so a candidate list holding
  // one fails decoding.
  return v6 ? addr6 != Ip6{} : addr != 0;
}

std::string Endpoint::to_string() const {
  if (v6)
    return "[" + ip6_to_string(addr6) + "]:" + std::to_string(port);
  return ip4_to_string(addr) + ":" + std::to_string(port);
}

CommunityId community_id(std::string_view name) {
  // The domain prefix is 17 bytes including an explicit NUL, which keeps it apart from the name in
  // the hash input.
  static constexpr std::string_view DOMAIN{"orvane-community\0", 17};
  std::string input(DOMAIN);
  input.append(name);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  CommunityId id{};
  // Keeps the first 8 bytes of the SHA-256 digest as the community id carried in every header.
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

namespace {
// Reads 8 bytes big-endian, matching Writer::u64 and the put lambda in encode_sealed_header.
std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | p[i];
  return v;
}
}  // namespace

std::optional<Packet> decode_packet(ByteView in) {
  // Sealed packets are nearly all the traffic: read their fixed header directly.
  if (in.size() > MAX_SEALED_LEN)
    return std::nullopt;  // no edge ever sends one: nothing to relay or open
  // Fast path: at least SEALED_OVERHEAD (a 40-byte header plus a 16-byte tag), the current
  // version, zero reserved bytes and a sealed type; anything else falls through to the
  // field-by-field parse below.
  if (in.size() >= SEALED_OVERHEAD && in[0] == PROTOCOL_VERSION && in[2] == 0 && in[3] == 0 &&
      is_sealed(static_cast<MsgType>(in[1]))) {
    Packet p;
    p.type = static_cast<MsgType>(in[1]);
    // Fixed offsets mirror encode_sealed_header: community at 4-11, src at 12-17, dst at 18-23,
    // session at 24-31, counter at 32-39.
    std::memcpy(p.community.data(), in.data() + 4, p.community.size());
    Sealed s;
    s.hdr.type = p.type;
    std::memcpy(s.hdr.src.data(), in.data() + 12, 6);
    std::memcpy(s.hdr.dst.data(), in.data() + 18, 6);
    s.hdr.session = be64(in.data() + 24);
    s.hdr.counter = be64(in.data() + 32);
    // Only the destination may be a group address; a group source is refused.
    if (is_group(s.hdr.src))
      return std::nullopt;
    // aad is the whole 40-byte header and sealed is the rest, ciphertext then tag; both view the
    // caller's buffer, which must outlive the Packet.
    s.aad = in.first(SEALED_HEADER_LEN);
    s.sealed = in.subspan(SEALED_HEADER_LEN);
    p.body = s;
    return p;
  }
  Reader r(in);
  Packet p;
  const std::uint8_t version = r.u8();
  const std::uint8_t type = r.u8();
  const std::uint16_t reserved = r.u16();
  for (auto& b : p.community)
    b = r.u8();
  // Tested after all twelve header bytes are read, so a truncated header fails through ok() rather
  // than through a separate length test.
  if (!r.ok() || version != PROTOCOL_VERSION || reserved != 0)
    return std::nullopt;
  p.type = static_cast<MsgType>(type);
  std::optional<Body> body;
  switch (p.type) {
    case MsgType::REGISTER: {
      Register m;
      m.mac = r.mac();
      m.ip4 = r.u32();
      m.prefix = r.u8();
      m.flags = r.u8();
      m.cookie = r.u64();
      m.session = r.u64();
      m.sn_cookie = r.u64();
      m.claim = r.u64();
      m.desc = r.desc();
      m.candidates = r.candidates();
      // Any flag bit besides REGISTER_WANTS_MEMBERS makes the message invalid, so unknown bits are
      // refused rather than ignored.
      if ((m.flags & ~REGISTER_WANTS_MEMBERS) != 0)
        return std::nullopt;
      if (!valid_prefix(m.prefix) || is_group(m.mac))
        return std::nullopt;
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::REGISTER_ACK: {
      RegisterAck m;
      m.cookie = r.u64();
      m.public_ep = r.endpoint();
      m.lifetime_s = r.u16();
      m.sn_cookie = r.u64();
      m.claim = r.u64();
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::PEER_INFO: {
      PeerInfo m;
      m.cookie = r.u64();
      m.mac = r.mac();
      m.ip4 = r.u32();
      m.prefix = r.u8();
      m.public_ep = r.endpoint();
      m.session = r.u64();
      m.desc = r.desc();
      m.candidates = r.candidates();
      if (!valid_prefix(m.prefix) || is_group(m.mac))
        return std::nullopt;
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::UNREGISTERED: {
      Unregistered m;
      m.session = r.u64();
      m.counter = r.u64();
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::DEREGISTER: {
      Deregister m;
      m.mac = r.mac();
      m.claim = r.u64();
      if (is_group(m.mac))
        return std::nullopt;
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::CHALLENGE: {
      Challenge m;
      m.cookie = r.u64();
      m.sn_cookie = r.u64();
      body = finish(r, std::move(m));
      break;
    }
    case MsgType::DATA:
    case MsgType::PING:
    case MsgType::PONG: {
      Sealed s;
      s.hdr.type = p.type;
      s.hdr.src = r.mac();
      s.hdr.dst = r.mac();
      s.hdr.session = r.u64();
      s.hdr.counter = r.u64();
      if (!r.ok() || in.size() < SEALED_OVERHEAD || is_group(s.hdr.src))
        return std::nullopt;
      s.aad = in.first(SEALED_HEADER_LEN);
      s.sealed = in.subspan(SEALED_HEADER_LEN);
      body = Body{s};
      break;
    }
    // Unknown type values are refused.
    default:
      return std::nullopt;
  }
  if (!body)
    return std::nullopt;
  p.body = std::move(*body);
  return p;
}

// Parses the plaintext of PING and PONG, which has no header; the whole input must be consumed.
std::optional<Announce> decode_announce(ByteView in) {
  Reader r(in);
  Announce a;
  a.ip4 = r.u32();
  a.prefix = r.u8();
  a.stamp = r.u64();
  a.desc = r.desc();
  if (!r.at_end() || !valid_prefix(a.prefix))
    return std::nullopt;
  return a;
}

// Field order must match the REGISTER case of decode_packet exactly; the same holds for each
// overload below.
std::vector<std::uint8_t> encode(const CommunityId& c, const Register& m) {
  Writer w;
  w.header(c, MsgType::REGISTER);
  w.mac(m.mac);
  w.u32(m.ip4);
  w.u8(m.prefix);
  w.u8(m.flags);
  w.u64(m.cookie);
  w.u64(m.session);
  w.u64(m.sn_cookie);
  w.u64(m.claim);
  w.desc(m.desc);
  w.candidates(m.candidates);
  return w.take();
}

std::vector<std::uint8_t> encode(const CommunityId& c, const RegisterAck& m) {
  Writer w;
  w.header(c, MsgType::REGISTER_ACK);
  w.u64(m.cookie);
  w.endpoint(m.public_ep);
  w.u16(m.lifetime_s);
  w.u64(m.sn_cookie);
  w.u64(m.claim);
  return w.take();
}

std::vector<std::uint8_t> encode(const CommunityId& c, const PeerInfo& m) {
  Writer w;
  w.header(c, MsgType::PEER_INFO);
  w.u64(m.cookie);
  w.mac(m.mac);
  w.u32(m.ip4);
  w.u8(m.prefix);
  w.endpoint(m.public_ep);
  w.u64(m.session);
  w.desc(m.desc);
  w.candidates(m.candidates);
  return w.take();
}

std::vector<std::uint8_t> encode(const CommunityId& c, const Unregistered& m) {
  Writer w;
  w.header(c, MsgType::UNREGISTERED);
  w.u64(m.session);
  w.u64(m.counter);
  return w.take();
}

std::vector<std::uint8_t> encode(const CommunityId& c, const Deregister& m) {
  Writer w;
  w.header(c, MsgType::DEREGISTER);
  w.mac(m.mac);
  w.u64(m.claim);
  return w.take();
}

std::vector<std::uint8_t> encode(const CommunityId& c, const Challenge& m) {
  Writer w;
  w.header(c, MsgType::CHALLENGE);
  w.u64(m.cookie);
  w.u64(m.sn_cookie);
  return w.take();
}

// No header is written: this is the plaintext placed inside a sealed PING or PONG.
std::vector<std::uint8_t> encode(const Announce& a) {
  Writer w;
  w.u32(a.ip4);
  w.u8(a.prefix);
  w.u64(a.stamp);
  w.desc(a.desc);
  return w.take();
}

// out needs room for SEALED_HEADER_LEN (40) bytes; put writes the low n bytes of v high byte
// first, so put(1, 2) writes 00 01.
void encode_sealed_header(const CommunityId& c, const SealedHeader& h, std::uint8_t* out) {
  std::size_t i = 0;
  auto put = [&](std::uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k)
      out[i++] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(PROTOCOL_VERSION, 1);
  put(static_cast<std::uint8_t>(h.type), 1);
  put(0, 2);
  std::memcpy(out + i, c.data(), c.size());
  i += c.size();
  std::memcpy(out + i, h.src.data(), 6);
  i += 6;
  std::memcpy(out + i, h.dst.data(), 6);
  i += 6;
  put(h.session, 8);
  put(h.counter, 8);
}

bool is_group(const Mac& m) {
  // The low bit of the first octet is the Ethernet group bit: it is set for ff:ff:ff:ff:ff:ff and
  // for multicast such as 01:00:5e:00:00:01, and clear for unicast.
  return (m[0] & 1) != 0;
}

std::string mac_to_string(const Mac& m) {
  // Produces lowercase, colon-separated text with two digits per octet, for example
  // 02:1a:00:00:00:05.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i)
      s += ':';
    s += HEX[m[i] >> 4];
    s += HEX[m[i] & 15];
  }
  return s;
}

std::optional<Mac> parse_mac(std::string_view s) {
  // Only the exact 17-character form xx:xx:xx:xx:xx:xx is accepted, in either letter case;
  // separators are checked at offsets 2, 5, 8, 11 and 14.
  if (s.size() != 17)
    return std::nullopt;
  Mac m{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i < 5 && s[i * 3 + 2] != ':')
      return std::nullopt;
    const char* b = s.data() + i * 3;
    auto [p, ec] = std::from_chars(b, b + 2, m[i], 16);
    // p must advance by exactly two characters, so a one-digit octet such as "0:" is rejected.
    if (ec != std::errc{} || p != b + 2)
      return std::nullopt;
  }
  return m;
}

std::string ip4_to_string(std::uint32_t ip) {
  // The address is in host order, so 0x0A000001 prints as 10.0.0.1.
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::optional<std::uint32_t> parse_ip4(std::string_view s) {
  std::uint32_t ip = 0;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int i = 0; i < 4; ++i) {
    if (i) {
      if (p == end || *p != '.')
        return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9')
      return std::nullopt;
    unsigned v = 0;
    auto [q, ec] = std::from_chars(p, end, v);
    // More than three digits is refused even when the value fits, so 0001 fails while 001 passes;
    // v > 255 rejects values such as 256.
    if (ec != std::errc{} || v > 255 || q - p > 3)
      return std::nullopt;
    p = q;
    ip = (ip << 8) | v;
  }
  // Trailing text after the fourth octet, as in 1.2.3.4.5, fails.
  if (p != end)
    return std::nullopt;
  return ip;
}

std::string ip6_to_string(const Ip6& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ip6> parse_ip6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee; the length
  // test above bounds the copy.
  const std::string z(s);
  Ip6 a{};
  if (::inet_pton(AF_INET6, z.c_str(), a.data()) != 1)
    return std::nullopt;
  return a;
}

std::uint64_t mac_key(const Mac& m) {
  // Packs the six octets big-endian into the low 48 bits, giving a distinct integer for each MAC.
  std::uint64_t k = 0;
  for (auto b : m)
    k = (k << 8) | b;
  return k;
}

}  // namespace orvane::edge
