/*
 * Checks the protocol module's frame builders and readers. Outgoing frames are compared as exact
 * JSON text, and readers turn missing or mistyped fields into empty strings, empty lists or empty
 * optionals. Builders and readers are run against each other so both directions share one
 * vocabulary. Join-code cleaning and normalisation, and the sizes of the constant sets, are pinned
 * as well.
 */
#include <gtest/gtest.h>

#include "client/modules/protocol.h"

namespace orvane::protocol {
namespace {

TEST(Protocol, OutgoingFramesKeepTheirKeyOrder) {
  // dump() output is compared as text, so each builder's key order ("type" first) and the compact
  // spacing are part of the contract.
  EXPECT_EQ(auth("tok", "0.7.3").dump(), R"({"type":"auth","token":"tok","app_version":"0.7.3"})");
  EXPECT_EQ(create_room().dump(), R"({"type":"create_room"})");
  EXPECT_EQ(join_code("ABCXYZ").dump(), R"({"type":"join_code","code":"ABCXYZ"})");
  EXPECT_EQ(leave("r1").dump(), R"({"type":"leave","room_id":"r1"})");
  EXPECT_EQ(kick("r1", "u2").dump(), R"({"type":"kick","room_id":"r1","uid":"u2"})");
  EXPECT_EQ(rtt(12).dump(), R"({"type":"rtt","ms":12})");
  // A fractional value is cut to whole milliseconds: 12.9 goes out as 12, not 13.
  EXPECT_EQ(rtt(12.9).dump(), R"({"type":"rtt","ms":12})");
  // A negative input comes out as 0, never as a negative ms field.
  EXPECT_EQ(rtt(-0.5).dump(), R"({"type":"rtt","ms":0})");
}

TEST(Protocol, CodeCleaningAndNormalising) {
  // Each case pairs one raw input with what clean_code and normalize_code must each return for it.
  struct Case {
    const char* input;
    const char* cleaned;
    const char* normalized;
  };
  const Case cases[] = {
      {" abc-xyz ", "ABCXYZ", "ABCXYZ"},
      {"ab cd ef", "ABCDEF", "ABCDEF"},
      {"ABC123", "ABC123", ""},  // digit one is not in the alphabet
      {"ABC0DE", "ABC0DE", ""},
      {"ABCODE", "ABCODE", ""},
      {"ABCIDE", "ABCIDE", ""},
      {"ABCDEFG", "ABCDEFG", ""},
      {"ABCDE", "ABCDE", ""},
      {"ABC\tDEF", "ABC\tDEF", ""},
      {"a-b", "AB", ""},
      {"", "", ""},
      {"\t k2m-9pq \n", "K2M9PQ", "K2M9PQ"},
      {"abc-23x", "ABC23X", "ABC23X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_code(c.input), c.cleaned) << c.input;
    EXPECT_EQ(normalize_code(c.input), c.normalized) << c.input;
  }
  // The code alphabet holds exactly 32 symbols.
  EXPECT_EQ(CODE_ALPHABET.size(), 32U);
}

TEST(Protocol, IncomingDefaults) {
  // Readers check each field's JSON type; a number where a string is expected is treated like a
  // missing field.
  auto grant = read_room_grant(InFrame::parse(R"({"type":"room_grant","room_id":"r","key":5})"));
  EXPECT_EQ(grant.room_id, "r");
  EXPECT_EQ(grant.key, "");  // wrong type reads as absent
  EXPECT_EQ(grant.community, "");
  // room_id is an optional, so a grant without it reads as empty rather than as "".
  EXPECT_FALSE(read_room_grant(InFrame::parse(R"({"type":"room_grant"})")).room_id);

  auto ok = read_auth_ok(InFrame::parse(R"({"type":"auth_ok"})"));
  EXPECT_FALSE(ok.uid);
  EXPECT_EQ(ok.ip, "");

  // A member needs a uid and must be an object: {"ip":"x"} and the bare 7 are dropped. A
  // fractional ping is cut to whole ms (12.7 gives 12), and a missing ip or ping reads as "" or
  // nullopt.
  auto p = read_presence(InFrame::parse(
      R"({"type":"presence","room_id":"r","members":[{"uid":"a","ip":"100.64.0.2/16","ping":12.7},{"uid":"b"},{"ip":"x"},7]})"));
  ASSERT_EQ(p.members.size(), 2U);
  EXPECT_EQ(p.members[0], (Member{"a", "100.64.0.2/16", 12}));
  EXPECT_EQ(p.members[1], (Member{"b", "", std::nullopt}));
  EXPECT_FALSE(p.owner_uid);
  EXPECT_TRUE(read_presence(InFrame::parse(R"({"type":"presence"})")).members.empty());

  auto e = read_error(InFrame::parse(R"({"type":"error"})"));
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.detail, "");
  EXPECT_EQ(read_room_closed(InFrame::parse(R"({"type":"room_closed","room_id":"r"})")).reason, "");
  // frame_type returns "" both for a non-object frame and for a "type" that is not a string.
  EXPECT_EQ(frame_type(InFrame::parse("[1,2]")), "");
  EXPECT_EQ(frame_type(InFrame::parse(R"({"type":1})")), "");
}

// The server builds with the same vocabulary the client reads, and the reverse.
TEST(Protocol, BothDirectionsRoundTrip) {
  // Only the fields read back below are compared after building the grant and parsing it again.
  RoomGrant g{"room-1", "ABCDEF", "comm", "key", "100.64.0.5/16", "sn:7654"};
  auto read_back = read_room_grant(InFrame::parse(room_grant(g).dump()));
  EXPECT_EQ(read_back.room_id, g.room_id);
  EXPECT_EQ(read_back.join_code, g.join_code);
  EXPECT_EQ(read_back.your_ip, g.your_ip);
  EXPECT_EQ(read_back.supernode, g.supernode);

  std::vector<Member> members{{"a", "100.64.0.2/16", 5}, {"b", "100.64.0.3/16", std::nullopt}};
  // The members list, including a member whose ping is nullopt, survives the trip unchanged, and
  // so does the owner uid.
  auto pres = read_presence(InFrame::parse(presence("room-1", members, "a").dump()));
  EXPECT_EQ(pres.members, members);
  EXPECT_EQ(pres.owner_uid, "a");

  auto auth_req = read_auth(InFrame::parse(auth("t", "0.7.3").dump()));
  EXPECT_EQ(auth_req.token, "t");
  EXPECT_EQ(auth_req.app_version, "0.7.3");
  EXPECT_EQ(read_code(InFrame::parse(join_code("K2M9PQ").dump())), "K2M9PQ");
  EXPECT_EQ(read_uid(InFrame::parse(kick("r", "u").dump())), "u");
  EXPECT_EQ(read_rtt_ms(InFrame::parse(rtt(33).dump())), 33);
  EXPECT_EQ(read_auth_ok(InFrame::parse(auth_ok("u1", "203.0.113.5").dump())).uid, "u1");
  // Non-ASCII text in the error detail passes through dump and parse byte for byte.
  EXPECT_EQ(read_error(InFrame::parse(error("room_full", "Комната заполнена").dump())).detail,
            "Комната заполнена");
  EXPECT_EQ(read_room_closed(InFrame::parse(room_closed("r", "kicked").dump())).reason, "kicked");
}

TEST(Protocol, NoReconnectSet) {
  // NO_RECONNECT holds exactly these two close codes and nothing else.
  EXPECT_TRUE(NO_RECONNECT.count(4409));
  EXPECT_TRUE(NO_RECONNECT.count(4403));
  EXPECT_EQ(NO_RECONNECT.size(), 2U);
  EXPECT_EQ(JOIN_ERRORS.size(), 6U);
}

}  // namespace
}  // namespace orvane::protocol
