#include "edge/engine/supernode_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/edge/engine_world.h"

namespace orvane::edge {
namespace {

using testing::FakeSupernodeIo;

const CommunityId C = community_id("room");
const Mac A{0x02, 0, 0, 0, 0, 0x0a};
const Mac B{0x02, 0, 0, 0, 0, 0x0b};
const Endpoint EA{0x0a000001, 1000}, EB{0x0a000002, 1000}, STRANGER{0x0a000099, 1000};

std::vector<std::uint8_t> sealed_from(const Mac& src, const Mac& dst) {
  std::vector<std::uint8_t> p(SEALED_OVERHEAD + 8, 0x42);
  encode_sealed_header(C, SealedHeader{MsgType::DATA, src, dst, 1, 1}, p.data());
  return p;
}

struct Fixture {
  FakeSupernodeIo io;
  SupernodeEngine sn{io};
  Now now{1000, 1'800'000'000};
  Fixture() {
    sn.on_udp(encode(C, Register{A, 0x64400001, 16, 1, "a"}), EA, now);
    sn.on_udp(encode(C, Register{B, 0x64400002, 16, 2, "b"}), EB, now);
    io.out.clear();
  }
};

TEST(Supernode, RelaysOnlyForRegisteredSendersAtTheirEndpoint) {
  struct Case {
    const char* what;
    Mac src;
    Endpoint from;
    bool relayed;
  };
  const Case cases[] = {{"registered", A, EA, true},
                        {"unknown endpoint", A, STRANGER, false},
                        {"unknown MAC", Mac{0x02, 9, 9, 9, 9, 9}, EA, false}};
  for (const Case& c : cases) {
    Fixture f;
    const auto p = sealed_from(c.src, B);
    f.sn.on_udp(p, c.from, f.now);
    ASSERT_EQ(f.io.out.size(), 1u) << c.what;
    if (c.relayed) {
      EXPECT_EQ(f.io.out[0].to, EB) << c.what;
      EXPECT_EQ(f.io.out[0].bytes, p) << c.what << ": relayed byte for byte";
    } else {
      EXPECT_EQ(f.io.out[0].to, c.from) << c.what;
      const auto back = decode_packet(f.io.out[0].bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->type, MsgType::UNREGISTERED) << c.what;
    }
  }
}

TEST(Supernode, RegistrationIntroducesMembersBothWays) {
  FakeSupernodeIo io;
  SupernodeEngine sn{io};
  Now now{1000, 1};
  sn.on_udp(encode(C, Register{A, 0x64400001, 16, 1, "a"}), EA, now);
  io.out.clear();
  sn.on_udp(encode(C, Register{B, 0x64400002, 16, 77, "b"}), EB, now);
  bool ack_to_b = false, a_told_about_b = false, b_told_about_a = false;
  for (const auto& d : io.out) {
    const auto p = decode_packet(d.bytes);
    ASSERT_TRUE(p);
    if (auto* ack = std::get_if<RegisterAck>(&p->body)) {
      ack_to_b = d.to == EB && ack->cookie == 77 && ack->public_ep == EB;
    } else if (auto* info = std::get_if<PeerInfo>(&p->body)) {
      if (d.to == EA && info->mac == B && info->public_ep == EB)
        a_told_about_b = true;
      if (d.to == EB && info->mac == A && info->public_ep == EA)
        b_told_about_a = true;
    }
  }
  EXPECT_TRUE(ack_to_b);
  EXPECT_TRUE(a_told_about_b);
  EXPECT_TRUE(b_told_about_a);
}

TEST(Supernode, DeregisterOnlyFromTheRegisteredEndpointAndExpiry) {
  Fixture f;
  f.sn.on_udp(encode(C, Deregister{A}), STRANGER, f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 2u);
  f.sn.on_udp(encode(C, Deregister{A}), EA, f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 1u);
  f.now.mono_ms += REGISTRATION_LIFETIME_MS;
  f.sn.tick(f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 1u);
  f.now.mono_ms += 1;
  f.sn.tick(f.now);
  EXPECT_TRUE(f.sn.edges(C).empty());
}

TEST(Supernode, ManagementListsEdges) {
  Fixture f;
  const auto lines = f.sn.management("r x edges", f.now);
  ASSERT_EQ(lines.size(), 4u);
  int rows = 0;
  for (const auto& l : lines) {
    const auto j = nlohmann::json::parse(l);
    if (j["_type"] == "row") {
      ++rows;
      EXPECT_EQ(j["community"], community_hex(C));
      EXPECT_TRUE(j["ip4addr"] == "100.64.0.1/16" || j["ip4addr"] == "100.64.0.2/16");
    }
  }
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(nlohmann::json::parse(f.sn.management("r x nope", f.now).at(0))["error"], "unknowncmd");
  EXPECT_EQ(nlohmann::json::parse(f.sn.management("bogus", f.now).at(0))["error"], "badreq");
}

}  // namespace
}  // namespace orvane::edge
