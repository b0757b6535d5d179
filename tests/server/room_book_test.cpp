/*
 * Exercises RoomBook, the in-memory registry that answers create, join, kick, leave, disconnect,
 * reconnect, rtt and expire calls with Deliveries: grants, presence lists, closure notices and
 * error frames, each addressed to a uid. Each test drives the book at chosen time points and then
 * filters the returned deliveries by recipient and frame type. A scripted random source lets tests
 * pin invite codes while keys, communities and other random text stay real. The fixture rebuilds
 * the book whenever a test needs other limits, and a final standalone test checks overlay address
 * pool parsing.
 */
#include "server/room_book.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace orvane::server {
namespace {

namespace proto = orvane::protocol;
using namespace std::chrono_literals;

// Real randomness, except for invite codes queued by the test.
class ScriptedRandom final : public RandomSource {
 public:
  // Only draws from the invite-code alphabet consume the queue, one code per call in queue order
  // and whatever the requested count; once the queue is empty, every draw falls back to real
  // randomness.
  std::string text(std::string_view alphabet, std::size_t count) override {
    if (alphabet == proto::CODE_ALPHABET && !codes.empty()) {
      auto code = codes.front();
      codes.pop_front();
      return code;
    }
    return random_text(alphabet, count);
  }
  // Filled by tests before a create; a code the book draws and then refuses is still removed from
  // the front.
  std::deque<std::string> codes;
};

// Frames of `type` addressed to `uid`.
std::vector<proto::InFrame> to(const Deliveries& out, const std::string& uid, const std::string& type) {
  // Each match is dumped and parsed back through InFrame::parse, so tests read frames as a client
  // would; deliveries keep their original order.
  std::vector<proto::InFrame> frames;
  for (const auto& d : out) {
    if (d.uid == uid && d.frame["type"] == type) {
      frames.push_back(proto::InFrame::parse(d.frame.dump()));
    }
  }
  return frames;
}

// Collects the uids in a presence frame as a set, so tests can compare membership without
// depending on member order.
std::set<std::string> member_uids(const proto::InFrame& presence) {
  std::set<std::string> uids;
  for (const auto& m : proto::read_presence(presence).members) {
    uids.insert(m.uid);
  }
  return uids;
}

class RoomBookTest : public ::testing::Test {
 protected:
  // Settings are taken by value so the supernode can be filled in, and the log callback discards
  // every line. Replacing the unique_ptr drops the previous book along with all its rooms.
  void make(RoomSettings settings) {
    settings.supernode = "sn.example:7654";
    book = std::make_unique<RoomBook>(settings, random, [](const std::string&) {});
  }
  void SetUp() override { make({}); }

  // Creates a room owned by `owner` and returns its grant.
  proto::RoomGrant create(const std::string& owner) {
    auto out = book->create(owner, now);
    auto grants = to(out, owner, "room_grant");
    // A create must yield exactly one grant for the owner; on failure an empty grant is returned,
    // so the test goes on and reports further mismatches.
    EXPECT_EQ(grants.size(), 1U);
    return grants.empty() ? proto::RoomGrant{} : proto::read_room_grant(grants[0]);
  }
  proto::RoomGrant join(const std::string& uid, const std::string& code) {
    auto out = book->join(uid, code, now);
    auto grants = to(out, uid, "room_grant");
    // The uid is added to the failure message so that, inside a loop of joins, the failing one can
    // be identified.
    EXPECT_EQ(grants.size(), 1U) << "join of " << uid;
    return grants.empty() ? proto::RoomGrant{} : proto::read_room_grant(grants[0]);
  }

  ScriptedRandom random;
  std::unique_ptr<RoomBook> book;
  // A fixed, nonzero time point; tests add offsets to it to step past deadlines.
  Clock::time_point now = Clock::time_point() + 1000s;
};

TEST_F(RoomBookTest, CreateAndJoinHandOutOneNetworkWithDistinctAddresses) {
  auto owner_out = book->create("owner", now);
  const auto g1 = proto::read_room_grant(to(owner_out, "owner", "room_grant").at(0));
  ASSERT_TRUE(g1.room_id);
  EXPECT_EQ(proto::normalize_code(g1.join_code), g1.join_code);
  EXPECT_FALSE(g1.join_code.empty());
  // The owner takes the first address of the default pool, reported with the /16 prefix of the
  // overlay range.
  EXPECT_EQ(g1.your_ip, "100.64.0.1/16");
  EXPECT_EQ(g1.supernode, "sn.example:7654");
  // The key must be at least 32 characters and the community name at most 16.
  EXPECT_GE(g1.key.size(), 32U);
  EXPECT_FALSE(g1.community.empty());
  EXPECT_LE(g1.community.size(), 16U);
  ASSERT_EQ(to(owner_out, "owner", "presence").size(), 1U);

  auto out = book->join("m1", g1.join_code, now);
  const auto g2 = proto::read_room_grant(to(out, "m1", "room_grant").at(0));
  EXPECT_EQ(g2.room_id, g1.room_id);
  EXPECT_EQ(g2.community, g1.community);
  EXPECT_EQ(g2.key, g1.key);
  EXPECT_EQ(g2.join_code, g1.join_code);
  EXPECT_NE(g2.your_ip, g1.your_ip);
  EXPECT_TRUE(g2.your_ip.starts_with("100.64.") && g2.your_ip.ends_with("/16"));
  // Presence goes to every member, with the full list and the owner.
  for (const char* uid : {"owner", "m1"}) {
    auto presence = to(out, uid, "presence");
    ASSERT_EQ(presence.size(), 1U) << uid;
    const auto p = proto::read_presence(presence[0]);
    EXPECT_EQ(p.owner_uid, "owner");
    EXPECT_EQ(p.room_id, g1.room_id);
    ASSERT_EQ(p.members.size(), 2U);
    // Presence lists members in joining order and carries bare addresses, so appending /16
    // recovers each grant's your_ip.
    EXPECT_EQ(p.members[0].ip + "/16", g1.your_ip);
    EXPECT_EQ(p.members[1].ip + "/16", g2.your_ip);
  }
  // A second room gets its own code, community and key.
  const auto other = create("owner2");
  EXPECT_NE(other.join_code, g1.join_code);
  EXPECT_NE(other.community, g1.community);
  EXPECT_NE(other.key, g1.key);
}

TEST_F(RoomBookTest, InviteCodesStayUniqueAmongLiveRooms) {
  // The second AAAAAA is drawn while the first room still holds it, so the book must draw again
  // and takes BBBBBB.
  random.codes = {"AAAAAA", "AAAAAA", "BBBBBB"};
  EXPECT_EQ(create("a").join_code, "AAAAAA");
  EXPECT_EQ(create("b").join_code, "BBBBBB");  // the taken code was drawn again and skipped
  // a is alone in its room, so leaving closes the room and frees its code.
  book->leave("a", *book->room_of("a"), now);
  random.codes = {"AAAAAA"};
  EXPECT_EQ(create("c").join_code, "AAAAAA");  // free again once its room closed
}

TEST_F(RoomBookTest, RefusalsCarryTheirCodeAndChangeNothing) {
  struct Case {
    const char* name;
    RoomSettings settings;
    int members_before;  // members in the room before the refused join
    const char* code;
  };
  RoomSettings small;
  small.room_size = 2;
  RoomSettings narrow;
  // The IpPools test below shows this pool yields offsets 1 to 3, so a third member exhausts it.
  narrow.pool = *parse_ip_pool("100.64.0.0/30");  // three addresses
  const Case cases[] = {
      {"unknown code", {}, 1, proto::ERR_BAD_CODE},
      {"room full", small, 2, proto::ERR_ROOM_FULL},
      {"no address left", narrow, 3, proto::ERR_NO_IP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.settings);
    const auto g = create("owner");
    // The owner counts as the first member, so members_before - 1 joins bring the room to the
    // case's size.
    for (int i = 1; i < c.members_before; ++i) {
      join("m" + std::to_string(i), g.join_code);
    }
    // Only the unknown-code case uses a code that was never issued; the others use the real code,
    // so the refusal must come from the room being full or out of addresses.
    const std::string code = std::string(c.code) == proto::ERR_BAD_CODE ? "ZZZZZZ" : g.join_code;
    auto out = book->join("late", code, now);
    // A refusal is a single error frame back to the joiner; no presence goes to the members.
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].uid, "late");
    const auto e = proto::read_error(proto::InFrame::parse(out[0].frame.dump()));
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.detail.empty());
    EXPECT_FALSE(book->room_of("late"));
    // The only room keeps exactly its earlier members, so the refused joiner took no place and no
    // address.
    EXPECT_EQ(book->rooms().at(0).members.size(), static_cast<std::size_t>(c.members_before));
  }
}

TEST_F(RoomBookTest, ServerBusyWhenRoomLimitReached) {
  RoomSettings one;
  one.max_rooms = 1;
  make(one);
  create("a");
  auto out = book->create("b", now);
  ASSERT_EQ(out.size(), 1U);
  // With max_rooms 1, a second owner gets a server-busy error instead of a grant.
  EXPECT_EQ(out[0].frame["code"], proto::ERR_SERVER_BUSY);
  // The owner of the only room may replace it with a new one.
  EXPECT_EQ(to(book->create("a", now), "a", "room_grant").size(), 1U);
  EXPECT_EQ(book->room_count(), 1U);
}

TEST_F(RoomBookTest, OwnerKickRemovesRotatesAndRegrantsTheRest) {
  const auto g = create("owner");
  join("a", g.join_code);
  join("b", g.join_code);
  auto out = book->kick("owner", *g.room_id, "a", now);
  auto closed = to(out, "a", "room_closed");
  ASSERT_EQ(closed.size(), 1U);
  // The kicked member learns why through room_closed and is not sent the rotated grant.
  EXPECT_EQ(closed[0]["reason"], proto::CLOSED_KICKED);
  EXPECT_TRUE(to(out, "a", "room_grant").empty());
  EXPECT_FALSE(book->room_of("a"));
  std::string new_code;
  for (const char* uid : {"owner", "b"}) {
    auto grants = to(out, uid, "room_grant");
    ASSERT_EQ(grants.size(), 1U) << uid;
    const auto ng = proto::read_room_grant(grants[0]);
    // Key, invite code and community all rotate, so a member removed with the old grant can
    // neither reach the network nor rejoin by code.
    EXPECT_NE(ng.key, g.key);
    EXPECT_NE(ng.join_code, g.join_code);
    EXPECT_NE(ng.community, g.community) << "the removed member keeps the old one";
    new_code = ng.join_code;
    auto presence = to(out, uid, "presence");
    ASSERT_EQ(presence.size(), 1U);
    EXPECT_EQ(member_uids(presence[0]), (std::set<std::string>{"owner", "b"}));
  }
  // The old code leads nowhere; the new one does.
  EXPECT_EQ(book->join("a", g.join_code, now).at(0).frame["code"], proto::ERR_BAD_CODE);
  // The new code admits a fresh member into the same room id.
  EXPECT_EQ(join("c", new_code).room_id, g.room_id);
}

TEST_F(RoomBookTest, KickRefusedUnlessOwnerKicksAnotherMember) {
  const auto g = create("owner");
  join("a", g.join_code);
  join("b", g.join_code);
  struct Case {
    const char* by;
    const char* target;
    std::string room;
    const char* code;
  };
  const Case cases[] = {
      {"a", "b", *g.room_id, ERR_NOT_OWNER},         {"a", "owner", *g.room_id, ERR_NOT_OWNER},
      {"owner", "owner", *g.room_id, ERR_NO_MEMBER}, {"owner", "stranger", *g.room_id, ERR_NO_MEMBER},
      {"owner", "a", "no-such-room", ERR_NOT_OWNER},
  };
  // Refusals go back only to the caller. A non-owner, or anyone naming a room id that does not
  // exist, gets ERR_NOT_OWNER; the owner naming itself or a non-member gets ERR_NO_MEMBER.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.by) + " kicks " + c.target);
    auto out = book->kick(c.by, c.room, c.target, now);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].uid, c.by);
    EXPECT_EQ(out[0].frame["code"], c.code);
  }
  // After every refusal the room still has three members and its original code, so none of the
  // refusals triggered a rotation.
  const auto view = book->rooms().at(0);
  EXPECT_EQ(view.members.size(), 3U);
  EXPECT_EQ(view.join_code, g.join_code);
}

TEST_F(RoomBookTest, LeavingMemberOwnerAndLastMember) {
  const auto g = create("owner");
  join("a", g.join_code);
  join("b", g.join_code);
  auto out = book->leave("a", *g.room_id, now);
  EXPECT_TRUE(to(out, "a", "presence").empty());
  EXPECT_TRUE(to(out, "a", "room_closed").empty());  // leaving needs no answer
  // The remaining member receives presence without a.
  ASSERT_EQ(to(out, "b", "presence").size(), 1U);
  EXPECT_EQ(member_uids(to(out, "b", "presence")[0]), (std::set<std::string>{"owner", "b"}));
  // A leave naming another room does nothing.
  EXPECT_TRUE(book->leave("b", "other", now).empty());
  out = book->leave("owner", *g.room_id, now);
  auto closed = to(out, "b", "room_closed");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0]["reason"], proto::CLOSED_OWNER_LEFT);
  EXPECT_EQ(book->room_count(), 0U);
  EXPECT_FALSE(book->room_of("b"));
  // An owner alone in its room closes it as empty.
  const auto solo = create("solo");
  // No other member is there to notify, so no deliveries come back, yet the room is removed.
  EXPECT_TRUE(book->leave("solo", *solo.room_id, now).empty());
  EXPECT_EQ(book->room_count(), 0U);
}

TEST_F(RoomBookTest, CreatingOrJoiningLeavesTheOldRoomFirst) {
  const auto first = create("owner");
  join("a", first.join_code);
  const auto second = create("other");
  auto out = book->join("a", second.join_code, now);
  // Joining another room takes a out of the first one, whose owner receives presence listing only
  // itself.
  EXPECT_EQ(member_uids(to(out, "owner", "presence").at(0)), (std::set<std::string>{"owner"}));
  EXPECT_EQ(book->room_of("a"), second.room_id);
  out = book->create("owner", now);
  // The owner's second create closes its first room, so the two rooms left are the second one and
  // the new one.
  EXPECT_EQ(book->room_count(), 2U);  // the first room closed, a new one opened
  EXPECT_NE(book->room_of("owner"), first.room_id);
  // Joining the room one is already in repeats the grant and changes nothing.
  out = book->join("a", second.join_code, now);
  EXPECT_EQ(to(out, "a", "room_grant").size(), 1U);
  // The repeated join sends presence to nobody else.
  EXPECT_TRUE(to(out, "other", "presence").empty());
}

TEST_F(RoomBookTest, GracePeriodsKeepPlacesAndCloseOnOwnerTimeout) {
  RoomSettings s;
  s.member_grace = 10s;
  s.owner_grace = 20s;
  make(s);
  const auto g = create("owner");
  const auto ga = join("a", g.join_code);
  join("b", g.join_code);

  // A member that comes back within its grace gets its grant again, same address.
  EXPECT_TRUE(book->disconnected("a", now).empty());
  auto out = book->reconnected("a", now + 9s);
  auto grants = to(out, "a", "room_grant");
  ASSERT_EQ(grants.size(), 1U);
  EXPECT_EQ(proto::read_room_grant(grants[0]).your_ip, ga.your_ip);
  EXPECT_EQ(to(out, "a", "presence").size(), 1U);
  // At now+11s, a's original 10s deadline would have passed, but the reconnect at now+9s cancelled
  // it.
  EXPECT_TRUE(book->expire(now + 11s).empty());  // its old grace timer is void

  // One that does not is dropped and the others hear of it.
  book->disconnected("b", now + 20s);
  // b disconnected at now+20s with a 10s member grace, so its deadline is now+30s, the earliest
  // one pending.
  ASSERT_EQ(book->next_deadline(), now + 30s);
  EXPECT_TRUE(book->expire(now + 29s).empty());
  out = book->expire(now + 30s);
  EXPECT_EQ(member_uids(to(out, "owner", "presence").at(0)), (std::set<std::string>{"owner", "a"}));
  EXPECT_EQ(to(out, "b", "room_closed").at(0)["reason"], CLOSED_MEMBER_TIMEOUT);
  EXPECT_FALSE(book->room_of("b"));

  // An owner that does not come back closes the room.
  book->disconnected("owner", now + 40s);
  // A 20s owner grace from now+40s gives a deadline of now+60s. Past it, the room closes for a and
  // no deadline remains.
  out = book->expire(now + 60s);
  auto closed = to(out, "a", "room_closed");
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0]["reason"], proto::CLOSED_OWNER_TIMEOUT);
  EXPECT_EQ(book->room_count(), 0U);
  EXPECT_FALSE(book->next_deadline());
}

TEST_F(RoomBookTest, PingChangesReachMembersAtABoundedRate) {
  RoomSettings s;
  s.presence_interval = 2s;
  make(s);
  const auto g = create("owner");
  join("a", g.join_code);
  const auto t0 = now + 10s;
  // The last presence went out at now when a joined. That is 10s before t0, beyond the 2s
  // interval, so this change is broadcast immediately.
  auto out = book->rtt("a", 40, t0);  // long after the last presence: at once
  ASSERT_EQ(to(out, "owner", "presence").size(), 1U);
  EXPECT_EQ(proto::read_presence(to(out, "owner", "presence")[0]).members[1].ping, 40);
  EXPECT_TRUE(book->rtt("a", 40, t0 + 100ms).empty());  // unchanged: nothing
  // A new value 200ms after the last broadcast is held back until t0+2s, which next_deadline then
  // reports.
  EXPECT_TRUE(book->rtt("a", 50, t0 + 200ms).empty());  // held back
  EXPECT_TRUE(book->rtt("owner", 7, t0 + 300ms).empty());
  EXPECT_EQ(book->next_deadline(), t0 + 2s);
  out = book->expire(t0 + 2s);
  // At the deadline, one presence per member carries the latest values: 7 for the owner and 50 for
  // a.
  ASSERT_EQ(out.size(), 2U);  // one presence per member carrying both latest pings
  const auto p = proto::read_presence(to(out, "a", "presence").at(0));
  EXPECT_EQ(p.members[0].ping, 7);
  EXPECT_EQ(p.members[1].ping, 50);
}

TEST_F(RoomBookTest, AdministratorCloseAndBan) {
  const auto g = create("owner");
  join("a", g.join_code);
  join("b", g.join_code);
  // Banning a member removes it and rotates the community and the key for the rest.
  auto out = book->remove_banned("a", now);
  EXPECT_FALSE(book->room_of("a"));
  const auto ng = proto::read_room_grant(to(out, "b", "room_grant").at(0));
  EXPECT_NE(ng.key, g.key);
  EXPECT_NE(ng.community, g.community);
  EXPECT_EQ(proto::read_room_grant(to(out, "owner", "room_grant").at(0)).community, ng.community)
      << "every remaining member gets the same new community";
  // Closing by invite code or by id reaches every member.
  const std::string code = book->rooms().at(0).join_code;
  bool found = false;
  // close_room accepts an invite code or a room id, and reports through the out flag whether it
  // matched a room.
  out = book->close_room(code, now, &found);
  EXPECT_TRUE(found);
  for (const char* uid : {"owner", "b"}) {
    EXPECT_EQ(to(out, uid, "room_closed").at(0)["reason"], proto::CLOSED_ADMIN);
  }
  book->close_room("nothing", now, &found);
  EXPECT_FALSE(found);
  // A banned owner takes its room down with it.
  const auto g2 = create("owner2");
  join("c", g2.join_code);
  // Banning the owner closes its room for the others with CLOSED_ADMIN, leaving no rooms.
  out = book->remove_banned("owner2", now);
  EXPECT_EQ(to(out, "c", "room_closed").at(0)["reason"], proto::CLOSED_ADMIN);
  EXPECT_EQ(book->room_count(), 0U);
}

TEST(IpPools, OnlyInsideTheOverlayRange) {
  struct Case {
    const char* cidr;
    bool valid;
    unsigned first;
    unsigned last;
  };
  const Case cases[] = {
      {"100.64.0.0/16", true, 1, 65534}, {"100.64.8.0/29", true, 2048, 2055},
      {"100.64.0.0/30", true, 1, 3},     {"100.64.255.252/30", true, 65532, 65534},
      {"100.65.0.0/16", false, 0, 0},    {"100.64.0.0/15", false, 0, 0},
      {"100.64.0.1/30", false, 0, 0},    {"10.0.0.0/8", false, 0, 0},
      {"100.64.0.0", false, 0, 0},       {"100.64.0.0/31", false, 0, 0},
      {"100.64.300.0/24", false, 0, 0},  {"100.64.0.0/16x", false, 0, 0},
  };
  // The rejected inputs cover a range outside the overlay, a prefix wider than /16, a /31, an
  // unaligned base, an octet over 255, a missing prefix and trailing characters.
  for (const auto& c : cases) {
    const auto pool = parse_ip_pool(c.cidr);
    ASSERT_EQ(pool.has_value(), c.valid) << c.cidr;
    if (pool) {
      EXPECT_EQ(pool->first, c.first) << c.cidr;
      EXPECT_EQ(pool->last, c.last) << c.cidr;
    }
  }
  // overlay_address maps an offset to a dotted address: 258 = 1*256 + 2 gives 100.64.1.2.
  EXPECT_EQ(overlay_address(1), "100.64.0.1");
  EXPECT_EQ(overlay_address(258), "100.64.1.2");
}

}  // namespace
}  // namespace orvane::server
