/*
 * Checks the edge wire codec from both sides. A table of encoded samples, one per message kind,
 * each with a check of its decoded fields, goes through decode_packet for the round trip. The same
 * samples are then cut short, lengthened and relabelled, and the decoder must reject anything not
 * exactly well formed. Hand-edited byte buffers test per-field bounds that encode does not stop.
 * Further tests cover the announce codec, community ids and the text forms of IPv4 and MAC
 * addresses.
 */
#include "edge/engine/codec.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::edge {
namespace {

// Every sample is encoded under this one community, so the round-trip test can require it back on
// each decoded packet.
const CommunityId C = community_id("lan-party");
const Mac M{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Endpoint V6 = Endpoint::ipv6(*parse_ip6("2001:db8:210::11"), 40011);
// An IPv4 endpoint holds its address as a 32-bit integer next to the port; with V6 it gives
// candidate lists of both families.
const Endpoint LAN{0xc0a80a0b, 40011};

// One encoded packet, a name for failure messages, and a check that reads the variant body. The
// check uses std::get, which throws if the decoder chose another message kind.
struct Sample {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::function<void(const Packet&)> check;
};

std::vector<Sample> samples() {
  std::vector<Sample> s;
  s.push_back({"register",
               encode(C, Register{M,
                                  0x64400003,
                                  16,
                                  REGISTER_WANTS_MEMBERS,
                                  0xdeadbeef01,
                                  0x5e55,
                                  0xc0c0,
                                  0xc1a1,
                                  "box",
                                  {LAN, V6}}),
               [](const Packet& p) {
                 const auto& r = std::get<Register>(p.body);
                 EXPECT_EQ(r.mac, M);
                 EXPECT_EQ(r.ip4, 0x64400003u);
                 EXPECT_EQ(r.prefix, 16);
                 EXPECT_EQ(r.flags, REGISTER_WANTS_MEMBERS);
                 EXPECT_EQ(r.cookie, 0xdeadbeef01u);
                 EXPECT_EQ(r.session, 0x5e55u);
                 EXPECT_EQ(r.sn_cookie, 0xc0c0u);
                 EXPECT_EQ(r.claim, 0xc1a1u);
                 EXPECT_EQ(r.desc, "box");
                 EXPECT_EQ(r.candidates, (std::vector<Endpoint>{LAN, V6}));
               }});
  s.push_back(
      {"ack", encode(C, RegisterAck{7, Endpoint{0xc0000201, 4000}, 60, 0xc0c1, 0xc1a2}), [](const Packet& p) {
         const auto& a = std::get<RegisterAck>(p.body);
         EXPECT_EQ(a.cookie, 7u);
         EXPECT_EQ(a.public_ep, (Endpoint{0xc0000201, 4000}));
         EXPECT_EQ(a.lifetime_s, 60);
         EXPECT_EQ(a.sn_cookie, 0xc0c1u);
         EXPECT_EQ(a.claim, 0xc1a2u);
       }});
  // IPv6 endpoints print with the address in brackets before the port.
  s.push_back({"ack over IPv6", encode(C, RegisterAck{8, V6, 60, 1, 2}), [](const Packet& p) {
                 EXPECT_EQ(std::get<RegisterAck>(p.body).public_ep, V6);
                 EXPECT_EQ(std::get<RegisterAck>(p.body).public_ep.to_string(), "[2001:db8:210::11]:40011");
               }});
  // Repeated candidates come back in order, so the decoder keeps duplicates instead of merging
  // them.
  s.push_back({"peer_info with local addresses",
               encode(C, PeerInfo{0xc00c, M, 0x64400004, 24, V6, 0x5e56, "", {LAN, V6, LAN, V6}}),
               [](const Packet& p) {
                 const auto& i = std::get<PeerInfo>(p.body);
                 EXPECT_EQ(i.public_ep, V6);
                 EXPECT_EQ(i.candidates, (std::vector<Endpoint>{LAN, V6, LAN, V6}));
               }});
  s.push_back({"peer_info",
               encode(C, PeerInfo{0xc00c, M, 0x64400004, 24, Endpoint{0x0a000001, 9}, 0x5e56, ""}),
               [](const Packet& p) {
                 const auto& i = std::get<PeerInfo>(p.body);
                 EXPECT_EQ(i.cookie, 0xc00cu);
                 EXPECT_EQ(i.session, 0x5e56u);
                 EXPECT_EQ(i.mac, M);
                 EXPECT_EQ(i.ip4, 0x64400004u);
                 EXPECT_EQ(i.prefix, 24);
                 EXPECT_EQ(i.public_ep, (Endpoint{0x0a000001, 9}));
               }});
  s.push_back({"deregister", encode(C, Deregister{M, 0xc1a3}), [](const Packet& p) {
                 EXPECT_EQ(std::get<Deregister>(p.body).mac, M);
                 EXPECT_EQ(std::get<Deregister>(p.body).claim, 0xc1a3u);
               }});
  s.push_back({"unregistered", encode(C, Unregistered{0x5e57, 42}), [](const Packet& p) {
                 EXPECT_EQ(std::get<Unregistered>(p.body).session, 0x5e57u);
                 EXPECT_EQ(std::get<Unregistered>(p.body).counter, 42u);
               }});
  s.push_back({"challenge", encode(C, Challenge{0xc00d, 0xc0c2}), [](const Packet& p) {
                 EXPECT_EQ(std::get<Challenge>(p.body).cookie, 0xc00du);
                 EXPECT_EQ(std::get<Challenge>(p.body).sn_cookie, 0xc0c2u);
               }});
  // Sealed packets are not built by encode. The header is written over the front of a buffer
  // filled with 0xab, and the bytes after it form the sealed part.
  std::vector<std::uint8_t> sealed(SEALED_OVERHEAD + 20, 0xab);
  encode_sealed_header(C, SealedHeader{MsgType::PING, M, BROADCAST_MAC, 0x0102030405060708, 99},
                       sealed.data());
  s.push_back({"sealed", sealed, [](const Packet& p) {
                 const auto& x = std::get<Sealed>(p.body);
                 EXPECT_EQ(x.hdr.type, MsgType::PING);
                 EXPECT_EQ(x.hdr.src, M);
                 EXPECT_EQ(x.hdr.dst, BROADCAST_MAC);
                 EXPECT_EQ(x.hdr.session, 0x0102030405060708u);
                 EXPECT_EQ(x.hdr.counter, 99u);
                 // The header bytes come back as the AAD, so opening authenticates them.
                 // Everything after them is the sealed part: 20 payload bytes plus the tag.
                 EXPECT_EQ(x.aad.size(), SEALED_HEADER_LEN);
                 EXPECT_EQ(x.sealed.size(), 20 + GCM_TAG_LEN);
               }});
  return s;
}

TEST(Codec, EveryMessageRoundTrips) {
  for (const Sample& s : samples()) {
    const auto p = decode_packet(s.bytes);
    // ASSERT ends the whole test at the first sample that fails to decode, naming it, so later
    // samples go unchecked in that run.
    ASSERT_TRUE(p) << s.name;
    EXPECT_EQ(p->community, C) << s.name;
    s.check(*p);
  }
}

TEST(Codec, TruncatedExtendedOrMislabelledInputIsRejected) {
  for (const Sample& s : samples()) {
    // A sealed packet has no fixed length. Any cut at or past SEALED_OVERHEAD still decodes as a
    // shorter payload, and a trailing byte only lengthens it. So for sealed, only cuts below the
    // overhead must fail and the extension check is skipped. Every other sample must fail at each
    // length short of its full size.
    const std::size_t min_ok = std::string(s.name) == "sealed" ? SEALED_OVERHEAD : s.bytes.size();
    for (std::size_t n = 0; n < min_ok; ++n) {
      EXPECT_FALSE(decode_packet(ByteView(s.bytes.data(), n))) << s.name << " cut to " << n;
    }
    if (std::string(s.name) != "sealed") {
      auto longer = s.bytes;
      longer.push_back(0);
      EXPECT_FALSE(decode_packet(longer)) << s.name << " with a trailing byte";
    }
    auto bad_version = s.bytes;
    // Byte 0 holds the protocol version and byte 3 must stay zero; changing either one alone must
    // reject the packet.
    bad_version[0] = PROTOCOL_VERSION + 1;
    EXPECT_FALSE(decode_packet(bad_version)) << s.name;
    auto reserved = s.bytes;
    reserved[3] = 1;
    EXPECT_FALSE(decode_packet(reserved)) << s.name;
  }
  auto unknown_type = samples().front().bytes;
  // Byte 1 is the message type; 99 is used as a type no message has.
  unknown_type[1] = 99;
  EXPECT_FALSE(decode_packet(unknown_type));
}

TEST(Codec, FieldRulesAreEnforced) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The low bit of the first octet marks an Ethernet group address, so this MAC is multicast.
  const Mac group{0x01, 0, 0x5e, 0, 0, 1};
  auto long_desc = encode(C, Register{M, 1, 16, 0, 1, 1, 1, 1, ""});
  // Without candidates the final byte is the address count. The description bytes go in just
  // before it, so the packet stays consistent apart from the length bound.
  long_desc[long_desc.size() - 2] = MAX_DESC_LEN + 1;  // the description's length, before the address count
  long_desc.insert(long_desc.end() - 1, MAX_DESC_LEN + 1, 'x');
  // Address lists: the count past the bound, an address family that does not exist, a zero port.
  auto five = encode(C, PeerInfo{1, M, 1, 16, LAN, 1, "", {LAN, LAN, LAN, LAN}});
  // Each IPv4 entry takes 7 bytes (a family byte, 4 address bytes and a 2-byte port), as the
  // appended entry shows. With four entries the count therefore sits 4 * 7 + 1 = 29 bytes from the
  // end. Raising it to 5 and appending a well-formed fifth entry breaks only the bound.
  const std::size_t list_at = five.size() - 4 * 7 - 1;
  five[list_at] = 5;
  five.insert(five.end(), {4, 10, 0, 0, 1, 0, 9});
  auto family = encode(C, Register{M, 1, 16, 0, 1, 1, 1, 1, "", {LAN}});
  // The lone entry's family byte is 7 bytes from the end, and 5 is not a family the decoder takes.
  family[family.size() - 7] = 5;
  const auto zero_port = encode(C, Register{M, 1, 16, 0, 1, 1, 1, 1, "", {Endpoint{LAN.addr, 0}}});
  // A sealed packet of exactly SEALED_OVERHEAD bytes carries an empty payload, so only the group
  // source can make it fail.
  std::vector<std::uint8_t> group_src(SEALED_OVERHEAD, 0);
  encode_sealed_header(C, SealedHeader{MsgType::DATA, group, M, 1, 1}, group_src.data());
  std::vector<std::uint8_t> largest(MAX_SEALED_LEN, 0);
  encode_sealed_header(C, SealedHeader{MsgType::DATA, M, M, 1, 1}, largest.data());
  // A packet of exactly MAX_SEALED_LEN bytes is accepted; one byte more must fail.
  EXPECT_TRUE(decode_packet(largest)) << "the largest frame an edge sends";
  auto oversize = largest;
  oversize.push_back(0);
  // Each case comes from encode yet must fail decoding, so these rules are enforced in
  // decode_packet, not in encode.
  const Case cases[] = {
      {"prefix 0", encode(C, Register{M, 1, 0, 0, 1, 1, 1, 1, ""})},
      {"prefix 33", encode(C, PeerInfo{1, M, 1, 33, {}, 1, ""})},
      {"group MAC registers", encode(C, Register{group, 1, 16, 0, 1, 1, 1, 1, ""})},
      {"unknown register flag", encode(C, Register{M, 1, 16, 0x80, 1, 1, 1, 1, ""})},
      {"group MAC deregisters", encode(C, Deregister{group, 1})},
      {"sealed datagram over the largest frame", oversize},
      {"description over 64 bytes", long_desc},
      {"group MAC as sender", group_src},
      {"more than four local addresses", five},
      {"unknown address family", family},
      {"local address with port 0", zero_port},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(decode_packet(c.bytes)) << c.what;
}

TEST(Codec, AnnounceRoundTripsAndRejectsJunk) {
  // Announce has no community and its own decoder. Only truncation is probed: every proper prefix
  // of the encoding must fail.
  const Announce a{0x64400009, 16, 123456789, "desk"};
  const auto bytes = encode(a);
  const auto back = decode_announce(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ip4, a.ip4);
  EXPECT_EQ(back->prefix, a.prefix);
  EXPECT_EQ(back->stamp, a.stamp);
  EXPECT_EQ(back->desc, a.desc);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_announce(ByteView(bytes.data(), n))) << n;
  }
}

TEST(Codec, CommunityIdsDifferPerName) {
  // community_id depends only on the name: equal names give equal ids, and the distinct names
  // tried here give distinct ids.
  EXPECT_EQ(community_id("a"), community_id("a"));
  EXPECT_NE(community_id("a"), community_id("b"));
  EXPECT_NE(community_id(""), community_id("a"));
}

TEST(Codec, TextForms) {
  struct IpCase {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // Only plain dotted quads parse. Octets above 255, three or five parts, an empty part, letters,
  // and a leading zero with a trailing space all fail.
  const IpCase ips[] = {{"100.64.0.3", 0x64400003},
                        {"0.0.0.0", 0},
                        {"255.255.255.255", 0xffffffff},
                        {"256.1.1.1", std::nullopt},
                        {"1.2.3", std::nullopt},
                        {"1.2.3.4.5", std::nullopt},
                        {"1..2.3", std::nullopt},
                        {"a.b.c.d", std::nullopt},
                        {"", std::nullopt},
                        {"01.2.3.4 ", std::nullopt}};
  for (const auto& c : ips) {
    EXPECT_EQ(parse_ip4(c.text), c.value) << c.text;
    // Valid inputs are written in the printed form, so ip4_to_string must give back the exact
    // text.
    if (c.value) {
      EXPECT_EQ(ip4_to_string(*c.value), c.text);
    }
  }
  const Mac m{0x0a, 0xbc, 0x00, 0x12, 0xff, 0x01};
  // Printed as lower-case two-digit hex joined by colons, zero-padded.
  EXPECT_EQ(mac_to_string(m), "0a:bc:00:12:ff:01");
  EXPECT_EQ(parse_mac("0a:bc:00:12:ff:01"), m);
  // Five groups, dashes as separators, a non-hex digit and the empty string are all refused.
  for (const char* bad : {"0a:bc:00:12:ff", "0a-bc-00-12-ff-01", "0a:bc:00:12:ff:0g", ""}) {
    EXPECT_FALSE(parse_mac(bad)) << bad;
  }
  EXPECT_TRUE(is_group(BROADCAST_MAC));
  EXPECT_FALSE(is_group(m));
}

}  // namespace
}  // namespace orvane::edge
