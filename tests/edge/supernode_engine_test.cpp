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

std::vector<std::uint8_t> sealed_from(const Mac& src, const Mac& dst, std::size_t payload = 8) {
  std::vector<std::uint8_t> p(SEALED_OVERHEAD + payload, 0x42);
  encode_sealed_header(C, SealedHeader{MsgType::DATA, src, dst, 1, 1}, p.data());
  return p;
}

template <class T>
std::optional<T> as(const testing::Datagram& d) {
  const auto p = decode_packet(d.bytes);
  if (!p)
    return std::nullopt;
  if (auto* m = std::get_if<T>(&p->body))
    return *m;
  return std::nullopt;
}

template <class T>
std::size_t count_of(const std::vector<testing::Datagram>& out) {
  return static_cast<std::size_t>(
      std::count_if(out.begin(), out.end(), [](const auto& d) { return as<T>(d); }));
}

struct Fixture {
  FakeSupernodeIo io;
  SupernodeEngine sn{io, testing::supernode_secret(0)};
  Now now{1000, 1'800'000'000};
  std::uint64_t claim_a = 0;

  // A REGISTER that carries the cookie for its source address, as an edge sends after a challenge.
  Register reg(const Mac& mac, std::uint32_t ip4, std::uint64_t cookie, const Endpoint& from,
               std::uint64_t claim = 0, std::uint8_t flags = 0) {
    return Register{mac, ip4, 16, flags, cookie, cookie * 10, sn.cookie_for(from, C, now), claim, "d"};
  }
  void send(const Register& r, const Endpoint& from) { sn.on_udp(encode(C, r), from, now); }
  std::optional<RegisterAck> ack_in_out() const {
    for (const auto& d : io.out)
      if (auto a = as<RegisterAck>(d))
        return a;
    return std::nullopt;
  }

  Fixture() {
    send(reg(A, 0x64400001, 1, EA), EA);
    claim_a = ack_in_out().value().claim;
    send(reg(B, 0x64400002, 2, EB), EB);
    io.out.clear();
  }
  Endpoint where(const Mac& m) const {
    for (const auto& e : sn.edges(C))
      if (e.mac == m)
        return e.ep;
    return {};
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
      const auto back = as<Unregistered>(f.io.out[0]);
      ASSERT_TRUE(back) << c.what;
      EXPECT_EQ(back->session, 1u) << c.what << ": echoes the refused packet";
      EXPECT_LT(f.io.out[0].bytes.size(), p.size()) << c.what;
    }
  }
}

TEST(Supernode, OversizeSealedDatagramsAreDroppedNotRelayed) {
  Fixture f;
  for (const std::size_t payload :
       {MAX_FRAME_LEN + GCM_TAG_LEN, MAX_FRAME_LEN + GCM_TAG_LEN + 1, std::size_t{60000}}) {
    f.io.out.clear();
    const auto p = sealed_from(A, BROADCAST_MAC, payload - GCM_TAG_LEN);
    f.sn.on_udp(p, EA, f.now);
    EXPECT_EQ(f.io.out.size(), p.size() <= MAX_SEALED_LEN ? 1u : 0u) << p.size();
  }
  EXPECT_EQ(f.sn.stats().malformed, 2u);
}

TEST(Supernode, UnprovenSourcesGetOneSmallerReplyAndNothingIsStored) {
  Fixture f;
  const Endpoint victim{0x0a0000aa, 4444};
  const Mac m{0x02, 5, 5, 5, 5, 5};
  struct Case {
    const char* what;
    std::uint64_t sn_cookie;
  };
  const Case cases[] = {{"no cookie", 0},
                        {"another address's cookie", f.sn.cookie_for(EA, C, f.now)},
                        {"another community's cookie", f.sn.cookie_for(victim, community_id("x"), f.now)},
                        {"made up", 0x1234567890abcdefull}};
  for (const Case& c : cases) {
    f.io.out.clear();
    const auto request = encode(C, Register{m, 0x64400009, 16, 0, 77, 1, c.sn_cookie, 0, ""});
    f.sn.on_udp(request, victim, f.now);
    ASSERT_EQ(f.io.out.size(), 1u) << c.what;
    const auto ch = as<Challenge>(f.io.out[0]);
    ASSERT_TRUE(ch) << c.what;
    EXPECT_EQ(ch->cookie, 77u) << c.what;
    EXPECT_EQ(ch->sn_cookie, f.sn.cookie_for(victim, C, f.now)) << c.what;
    EXPECT_LE(f.io.out[0].bytes.size(), request.size()) << c.what;
    EXPECT_EQ(f.sn.edges(C).size(), 2u) << c.what;
  }
}

TEST(Supernode, CookieLastsOneFullPeriod) {
  struct Case {
    std::int64_t later_ms;
    bool accepted;
  };
  for (const Case& c : {Case{0, true}, Case{COOKIE_PERIOD_MS, true}, Case{2 * COOKIE_PERIOD_MS, false}}) {
    Fixture f;
    f.now.mono_ms = 30'000'000;  // the start of a period
    const Register r = f.reg(Mac{0x02, 6, 6, 6, 6, 6}, 0x64400006, 9, STRANGER);
    f.now.mono_ms += c.later_ms;
    f.send(r, STRANGER);
    EXPECT_EQ(f.sn.edges(C).size(), c.accepted ? 3u : 2u) << c.later_ms;
  }
}

TEST(Supernode, RegistrationIntroducesMembersOnlyWhenSomethingChanged) {
  Fixture f;
  f.send(f.reg(B, 0x64400002, 2, EB), EB);  // a plain refresh
  EXPECT_EQ(f.io.out.size(), 1u) << "a refresh is answered by the acknowledgement alone";
  ASSERT_TRUE(f.ack_in_out());

  f.io.out.clear();
  f.send(f.reg(B, 0x64400002, 3, EB), EB);  // a restart: a new cookie
  bool a_told_about_b = false, b_told_about_a = false;
  for (const auto& d : f.io.out) {
    if (auto info = as<PeerInfo>(d)) {
      if (d.to == EA && info->mac == B && info->public_ep == EB && info->cookie == 1 && info->session == 30)
        a_told_about_b = true;
      if (d.to == EB && info->mac == A && info->public_ep == EA && info->cookie == 3 && info->session == 10)
        b_told_about_a = true;
    }
  }
  EXPECT_TRUE(a_told_about_b);
  EXPECT_TRUE(b_told_about_a);

  // Changing details over and over tells the others a few times in a row, then once per interval.
  f.now.mono_ms += MEMBER_LIST_INTERVAL_MS;
  int rounds = 0;
  for (int i = 0; i < 10; ++i) {
    f.io.out.clear();
    Register r = f.reg(B, 0x64400002, 3, EB);
    r.desc = "b" + std::to_string(i);
    f.send(r, EB);
    rounds += count_of<PeerInfo>(f.io.out) > 0 ? 1 : 0;
    f.now.mono_ms += 100;
  }
  // B spent two of its rounds on its registration and its restart; one came back since.
  EXPECT_EQ(rounds, INTRODUCTION_BURST - 1);

  // The allowance comes back one round per interval; asking for the members uses it too.
  struct Step {
    std::int64_t after_ms;
    std::size_t infos;
  };
  for (const Step& s : {Step{1'000, 0}, Step{MEMBER_LIST_INTERVAL_MS, 1}, Step{1'000, 0}}) {
    f.now.mono_ms += s.after_ms;
    f.io.out.clear();
    f.send(f.reg(B, 0x64400002, 3, EB, 0, REGISTER_WANTS_MEMBERS), EB);
    EXPECT_EQ(count_of<PeerInfo>(f.io.out), s.infos) << s.after_ms;
  }
}

TEST(Supernode, RegistrationMovesOnlyWithTheClaimTheSameHostOrAfterExpiry) {
  const RegistrationVerdict C_ = RegistrationVerdict::Create, R = RegistrationVerdict::Refresh,
                            M = RegistrationVerdict::Move, X = RegistrationVerdict::Refuse;
  Registration cur;
  cur.ep = EA;
  cur.claim = 0xc1a1;
  cur.last_ms = 1'000;
  struct Case {
    const char* what;
    const Registration* current;
    Endpoint from;
    std::uint64_t claim;
    std::int64_t now_ms;
    RegistrationVerdict verdict;
  };
  const Endpoint same_host{EA.addr, 2000};
  const Case cases[] = {
      {"nobody holds it", nullptr, STRANGER, 0, 1'000, C_},
      {"the holder refreshes", &cur, EA, 0, 2'000, R},
      {"the same host on another port", &cur, same_host, 0, 2'000, M},
      {"another host with the claim", &cur, STRANGER, 0xc1a1, 2'000, M},
      {"another host without it", &cur, STRANGER, 0, 2'000, X},
      {"another host with a wrong claim", &cur, STRANGER, 0xbad, 2'000, X},
      {"another host, holder silent for its whole lifetime", &cur, STRANGER, 0,
       1'000 + REGISTRATION_LIFETIME_MS, X},
      {"another host, holder silent past its lifetime", &cur, STRANGER, 0, 1'001 + REGISTRATION_LIFETIME_MS,
       M},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_registration(c.current, c.from, c.claim, c.now_ms), c.verdict) << c.what;

  // The same rule in the engine: a proven stranger cannot take A; A's claim moves it.
  Fixture f;
  f.send(f.reg(A, 0x64400001, 99, STRANGER), STRANGER);
  EXPECT_EQ(f.where(A), EA);
  EXPECT_EQ(f.sn.stats().refused_moves, 1u);
  f.send(f.reg(A, 0x64400001, 1, STRANGER, f.claim_a), STRANGER);
  EXPECT_EQ(f.where(A), STRANGER);
}

TEST(Supernode, DeregisterNeedsTheHolderAndItsClaim) {
  Fixture f;
  f.sn.on_udp(encode(C, Deregister{A, f.claim_a}), STRANGER, f.now);
  f.sn.on_udp(encode(C, Deregister{A, 0}), EA, f.now);
  f.sn.on_udp(encode(C, Deregister{A, f.claim_a ^ 1}), EA, f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 2u);
  f.sn.on_udp(encode(C, Deregister{A, f.claim_a}), EA, f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 1u);
  f.now.mono_ms += REGISTRATION_LIFETIME_MS;
  f.sn.tick(f.now);
  EXPECT_EQ(f.sn.edges(C).size(), 1u);
  f.now.mono_ms += 1;
  f.sn.tick(f.now);
  EXPECT_TRUE(f.sn.edges(C).empty());
}

Mac nth_mac(std::size_t n) {
  return Mac{0x02,
             0x33,
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n),
             0x01};
}

TEST(Supernode, OneSourceCannotFillTheTable) {
  Fixture f;
  // 20,000 registrations from one (proven) source, over many communities.
  for (std::size_t n = 0; n < 20'000; ++n) {
    const CommunityId cid = community_id("flood" + std::to_string(n % 100));
    Register r{nth_mac(n), 0x64400100, 16, 0, n + 1, 1, f.sn.cookie_for(STRANGER, cid, f.now), 0, ""};
    f.sn.on_udp(encode(cid, r), STRANGER, f.now);
  }
  EXPECT_EQ(f.sn.stats().over_cap, 20'000u - MAX_PER_SOURCE_IP);
  // A real edge from elsewhere still joins.
  const Endpoint EC{0x0a000003, 1000};
  f.send(f.reg(Mac{0x02, 0, 0, 0, 0, 0x0c}, 0x64400003, 3, EC), EC);
  EXPECT_EQ(f.sn.edges(C).size(), 3u);
}

TEST(Supernode, CommunityAndGlobalBoundsHold) {
  Fixture f;
  // One community from many sources: bounded per community; another community still takes members.
  for (std::size_t n = 0; n < MAX_PER_COMMUNITY + 10; ++n) {
    const Endpoint from{0x0b000000u + static_cast<std::uint32_t>(n), 1000};
    f.send(f.reg(nth_mac(n), 0x64400100, n + 100, from), from);
  }
  EXPECT_EQ(f.sn.edges(C).size(), MAX_PER_COMMUNITY);
  // Every community from many sources: the global bound is the last line.
  const std::size_t before = f.sn.stats().over_cap;
  for (std::size_t n = 0; n < MAX_REGISTRATIONS + 10; ++n) {
    const Endpoint from{0x0c000000u + static_cast<std::uint32_t>(n), 1000};
    const CommunityId cid = community_id("c" + std::to_string(n));
    Register r{nth_mac(n), 0x64400100, 16, 0, n + 1, 1, f.sn.cookie_for(from, cid, f.now), 0, ""};
    f.sn.on_udp(encode(cid, r), from, f.now);
  }
  EXPECT_EQ(f.sn.stats().over_cap - before, MAX_PER_COMMUNITY + 10u) << "all but the free slots refused";
  // Registrations already held are still refreshed when the table is full.
  f.io.out.clear();
  f.send(f.reg(A, 0x64400001, 1, EA), EA);
  EXPECT_TRUE(f.ack_in_out());
}

TEST(Supernode, PassesLocalAddressesOnAndTellsTheOthersWhenTheyChange) {
  Fixture f;
  const std::vector<Endpoint> lan = {Endpoint{0xc0a80a0b, 41001},
                                     Endpoint::ipv6(*parse_ip6("2001:db8:210::11"), 41001)};
  Register r = f.reg(B, 0x64400002, 2, EB);
  r.candidates = lan;
  f.send(r, EB);
  std::vector<Endpoint> told_a;
  for (const auto& d : f.io.out)
    if (auto info = as<PeerInfo>(d); info && d.to == EA && info->mac == B)
      told_a = info->candidates;
  EXPECT_EQ(told_a, lan) << "a change of addresses is news for the others";
  f.io.out.clear();
  f.send(r, EB);
  EXPECT_EQ(count_of<PeerInfo>(f.io.out), 0u) << "the same addresses again are not";
}

TEST(Supernode, Ipv6SourcesRegisterAndCountPerSlash64) {
  Fixture f;
  const Ip6 base = *parse_ip6("2001:db8:210::");
  const auto from = [&](int host, int net) {
    Ip6 a = base;
    a[7] = static_cast<std::uint8_t>(net);  // the /64
    a[14] = static_cast<std::uint8_t>(host >> 8);
    a[15] = static_cast<std::uint8_t>(host);
    return Endpoint::ipv6(a, 41000);
  };
  // Many addresses of one /64 count as one source.
  for (std::size_t n = 0; n < MAX_PER_SOURCE_IP + 5; ++n)
    f.send(f.reg(nth_mac(n), 0x64400100, n + 100, from(static_cast<int>(n) + 1, 1)),
           from(static_cast<int>(n) + 1, 1));
  EXPECT_EQ(f.sn.edges(C).size(), 2 + MAX_PER_SOURCE_IP);
  EXPECT_EQ(f.sn.stats().over_cap, 5u);
  // Another /64 is another source; its edge is acknowledged at its IPv6 endpoint.
  f.io.out.clear();
  f.send(f.reg(Mac{0x02, 0, 0, 0, 0, 0x6c}, 0x64400066, 66, from(1, 2)), from(1, 2));
  const auto ack = f.ack_in_out();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->public_ep, from(1, 2));
  EXPECT_EQ(f.io.out.front().to, from(1, 2));
  // A cookie made for one IPv6 source is no good from another.
  Register stolen = f.reg(Mac{0x02, 0, 0, 0, 0, 0x6d}, 0x64400067, 67, from(1, 3));
  f.io.out.clear();
  f.send(stolen, from(2, 3));
  EXPECT_EQ(count_of<Challenge>(f.io.out), 1u);
  EXPECT_FALSE(f.ack_in_out());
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
