// Wire format of the overlay: what edges and the supernode put in UDP datagrams.
// Every decoder here takes untrusted bytes and answers std::nullopt instead of failing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::edge {

using ByteView = std::span<const std::uint8_t>;  // borrowed, never owned
using Mac = std::array<std::uint8_t, 6>;
using CommunityId = std::array<std::uint8_t, 8>;
using Ip6 = std::array<std::uint8_t, 16>;

constexpr Mac BROADCAST_MAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

constexpr std::uint8_t PROTOCOL_VERSION = 3;
constexpr std::size_t COMMON_HEADER_LEN = 12;  // version, type, 2 reserved, community id
constexpr std::size_t SEALED_HEADER_LEN = COMMON_HEADER_LEN + 6 + 6 + 8 + 8;
constexpr std::size_t GCM_TAG_LEN = 16;
constexpr std::size_t SEALED_OVERHEAD = SEALED_HEADER_LEN + GCM_TAG_LEN;
constexpr std::size_t MAX_DESC_LEN = 64;
constexpr std::size_t MAX_COMMUNITY_LEN = 64;
// Addresses an edge reports for itself besides the one the supernode sees (its LAN and IPv6
// addresses): a few are enough, and a peer tries every one of them.
constexpr std::size_t MAX_CANDIDATES = 4;
// The overlay interface's MTU: a 1500-byte path minus IPv4 and UDP (28), the sealed header and tag
// (56) and the inner Ethernet header (14) leaves 1402.
constexpr std::size_t OVERLAY_MTU = 1400;
// The largest frame an edge ever seals (Ethernet header with one VLAN tag plus the MTU); longer
// sealed datagrams are neither relayed nor opened.
constexpr std::size_t MAX_FRAME_LEN = 18 + OVERLAY_MTU;
constexpr std::size_t MAX_SEALED_LEN = SEALED_OVERHEAD + MAX_FRAME_LEN;

enum class MsgType : std::uint8_t {
  REGISTER = 1,      // edge -> supernode
  REGISTER_ACK = 2,  // supernode -> edge
  PEER_INFO = 3,     // supernode -> edge: another member of the community
  UNREGISTERED = 4,  // supernode -> edge: "I do not know you, register again"
  DEREGISTER = 5,    // edge -> supernode, on orderly exit
  CHALLENGE = 6,     // supernode -> edge: "prove you receive here", a cookie to echo
  DATA = 16,         // sealed Ethernet frame
  PING = 17,         // sealed announcement, asks for a PONG on direct paths
  PONG = 18,         // sealed announcement answering a direct PING
};

bool is_sealed(MsgType t);

// A UDP endpoint over IPv4 or IPv6.
struct Endpoint {
  std::uint32_t addr = 0;  // IPv4, host byte order (when !v6)
  std::uint16_t port = 0;
  bool v6 = false;
  Ip6 addr6{};  // IPv6 (when v6)
  static Endpoint ipv6(const Ip6& a, std::uint16_t port) { return Endpoint{0, port, true, a}; }
  bool valid() const;
  bool same_host(const Endpoint& o) const { return v6 == o.v6 && (v6 ? addr6 == o.addr6 : addr == o.addr); }
  bool operator==(const Endpoint&) const = default;
  std::string to_string() const;  // "a.b.c.d:port" or "[v6]:port"
};

// REGISTER flags.
constexpr std::uint8_t REGISTER_WANTS_MEMBERS = 1;  // send me every member, not only changes

struct Register {
  Mac mac{};
  std::uint32_t ip4 = 0;  // host byte order
  std::uint8_t prefix = 0;
  std::uint8_t flags = 0;
  std::uint64_t cookie = 0;     // the edge's own random cookie, echoed in every answer
  std::uint64_t session = 0;    // the edge's sending session, introduced to the other members
  std::uint64_t sn_cookie = 0;  // the supernode's cookie for this source address (0: none yet)
  std::uint64_t claim = 0;      // the secret of the current registration (0: none)
  std::string desc;
  std::vector<Endpoint> candidates;  // the edge's own addresses and port (at most MAX_CANDIDATES)
};

struct RegisterAck {
  std::uint64_t cookie = 0;
  Endpoint public_ep;  // the edge as the supernode sees it
  std::uint16_t lifetime_s = 0;
  std::uint64_t sn_cookie = 0;  // for the next REGISTER from this address
  std::uint64_t claim = 0;      // proves ownership of the registration on a move
};

struct PeerInfo {
  std::uint64_t cookie = 0;  // the receiving edge's cookie
  Mac mac{};
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  Endpoint public_ep;
  std::uint64_t session = 0;
  std::string desc;
  std::vector<Endpoint> candidates;  // what the member reported for itself, unchecked
};

// Echoes the header of the sealed packet that was refused, so a forger must have seen it.
struct Unregistered {
  std::uint64_t session = 0;
  std::uint64_t counter = 0;
};

struct Deregister {
  Mac mac{};
  std::uint64_t claim = 0;
};

struct Challenge {
  std::uint64_t cookie = 0;     // the edge's, from its REGISTER
  std::uint64_t sn_cookie = 0;  // to echo in the next REGISTER
};

struct SealedHeader {
  MsgType type = MsgType::DATA;
  Mac src{};
  Mac dst{};
  std::uint64_t session = 0;
  std::uint64_t counter = 0;
};

struct Sealed {
  SealedHeader hdr;
  ByteView aad;     // the whole header, authenticated along with the payload
  ByteView sealed;  // ciphertext followed by the tag
};

using Body = std::variant<Register, RegisterAck, PeerInfo, Unregistered, Deregister, Challenge, Sealed>;

struct Packet {
  MsgType type = MsgType::DATA;
  CommunityId community{};
  Body body;
};

// The announcement inside PING and PONG: who the sender is on the overlay.
struct Announce {
  std::uint32_t ip4 = 0;
  std::uint8_t prefix = 0;
  std::uint64_t stamp = 0;  // PING: sender's clock; PONG: echoed
  std::string desc;
};

CommunityId community_id(std::string_view name);

std::optional<Packet> decode_packet(ByteView in);
std::optional<Announce> decode_announce(ByteView in);

std::vector<std::uint8_t> encode(const CommunityId& c, const Register& m);
std::vector<std::uint8_t> encode(const CommunityId& c, const RegisterAck& m);
std::vector<std::uint8_t> encode(const CommunityId& c, const PeerInfo& m);
std::vector<std::uint8_t> encode(const CommunityId& c, const Unregistered& m);
std::vector<std::uint8_t> encode(const CommunityId& c, const Deregister& m);
std::vector<std::uint8_t> encode(const CommunityId& c, const Challenge& m);
std::vector<std::uint8_t> encode(const Announce& a);
// Writes SEALED_HEADER_LEN bytes to out.
void encode_sealed_header(const CommunityId& c, const SealedHeader& h, std::uint8_t* out);

bool is_group(const Mac& m);  // broadcast or multicast
std::string mac_to_string(const Mac& m);
std::optional<Mac> parse_mac(std::string_view s);
std::string ip4_to_string(std::uint32_t ip);
std::optional<std::uint32_t> parse_ip4(std::string_view s);
std::string ip6_to_string(const Ip6& a);
std::optional<Ip6> parse_ip6(std::string_view s);
std::uint64_t mac_key(const Mac& m);

}  // namespace orvane::edge
