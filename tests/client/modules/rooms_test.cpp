/*
 * Tests the Rooms module against a rig that wires a real EventBus and Mesh to a fake edge and a
 * fake link, then feeds server frames in as Frame events and checks outgoing messages, published
 * events and mesh state. RoomsRig records each event type on its own and also keeps one ordered
 * log through bus subscriptions, so tests can check that mesh changes come before room events and
 * notices. The mesh reaches UP from a raise thread, so tests wait on recorders instead of reading
 * counts at once, and the log drops the "mesh up" line whose timing is not fixed. Each test or
 * case builds a fresh rig.
 */
#include "client/modules/rooms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/events.h"
#include "client/mesh/mesh.h"
#include "tests/support/event_recorder.h"
#include "tests/support/fake_edge.h"
#include "tests/support/fake_modules.h"

namespace orvane {
namespace {

using json = nlohmann::json;
using testing::EventRecorder;

// Builds a room_grant frame whose community is derived from the room, e.g. room "r1" gives "c-r1",
// so a test can see the grant reach the edge's start. Passing a key other than the default "k1"
// with the same room and code models a rotated key.
json grant_frame(const std::string& room, const std::string& code, const std::string& key = "k1") {
  return {{"type", "room_grant"},        {"room_id", room}, {"join_code", code},
          {"community", "c-" + room},    {"key", key},      {"your_ip", "100.64.0.7/16"},
          {"supernode", "10.0.0.1:7654"}};
}

// Members are built in declaration order, so the bus, edge, mesh and link exist before the
// recorders subscribe and before Rooms is given them; Rooms, declared last, is destroyed first.
struct RoomsRig {
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<testing::FakeEdge> edge = std::make_shared<testing::FakeEdge>();
  // The mesh publishes its state changes on the same bus as MeshChanged, and every start and stop
  // it makes is counted by the fake edge.
  std::shared_ptr<Mesh> mesh = std::make_shared<Mesh>(bus, edge);
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  EventRecorder<MeshChanged> meshes{*bus};
  EventRecorder<RoomEntered> entered{*bus};
  EventRecorder<RoomLeft> left{*bus};
  EventRecorder<Presence> presences{*bus};
  EventRecorder<Notice> notices{*bus};
  EventRecorder<Error> errors{*bus};
  Rooms rooms{bus, link, mesh};

  // The order of the room events and mesh changes, as subscribers see them.
  std::mutex log_mutex;
  // Guarded by log_mutex because note() can run on the raise thread while the test thread reads
  // the log.
  std::vector<std::string> log;

  // Subscribes alongside the recorders so one list keeps the relative order of mesh, room and
  // notice events, e.g. "mesh raising" before "entered r1 K7M2QX".
  RoomsRig() {
    bus->on<MeshChanged>([this](const MeshChanged& e) { note("mesh " + std::string(to_string(e.state))); });
    bus->on<RoomEntered>([this](const RoomEntered& e) { note("entered " + e.room_id + " " + e.join_code); });
    bus->on<RoomLeft>([this](const RoomLeft& e) { note("left " + e.reason); });
    bus->on<Notice>([this](const Notice& e) { note("notice " + e.text); });
  }
  // Runs before any member is destroyed, so the mesh is lowered while the bus, edge and recorders
  // still exist.
  ~RoomsRig() { mesh->down(); }

  void note(const std::string& line) {
    const std::lock_guard lock(log_mutex);
    log.push_back(line);
  }
  std::vector<std::string> log_without_up() {
    const std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& line : log) {
      if (line != "mesh up") {  // arrives from the raise thread at its own time
        out.push_back(line);
      }
    }
    return out;
  }
  // Delivers a server frame to Rooms by emitting it on the bus.
  void frame(const json& f) { bus->emit(Frame(f)); }
  void enter(const std::string& room = "r1", const std::string& code = "K7M2QX") {
    frame(grant_frame(room, code));
  }
};

// Each case runs on a fresh rig: a typed code is trimmed, stripped of spaces and dashes and
// upper-cased, e.g. " abc-23x " is sent as "ABC23X", while a wrong length, an empty string or a
// character outside the alphabet is refused locally with a bad_code error.
TEST(Rooms, JoinByCodeNormalisesOrRefusesLocally) {
  struct Case {
    const char* typed;
    bool connected;
    bool result;
    const char* sent_code;  // nullptr: nothing sent
    bool joining;
  };
  const Case cases[] = {
      {" abc-23x ", true, true, "ABC23X", true}, {"ab cd ef", true, true, "ABCDEF", true},
      {"ABC123", true, false, nullptr, false},  // the digit one is not in the alphabet
      {"ABCDEFG", true, false, nullptr, false},  {"", true, false, nullptr, false},
      {"abc23x", false, false, nullptr, true},  // not connected: lost, nothing else reported
  };
  // The disconnected case returns false and sends nothing, yet still leaves a pending request,
  // which the last column records.
  for (const auto& c : cases) {
    RoomsRig rig;
    rig.link->set_connected(c.connected);
    EXPECT_EQ(rig.rooms.join_by_code(c.typed), c.result) << c.typed;
    const auto sent = rig.link->sent();
    if (c.sent_code) {
      ASSERT_EQ(sent.size(), 1u) << c.typed;
      EXPECT_EQ(sent[0], protocol::join_code(c.sent_code)) << c.typed;
    } else {
      EXPECT_TRUE(sent.empty()) << c.typed;
    }
    EXPECT_EQ(rig.rooms.joining(), c.joining) << c.typed;
    // Only a code refused while connected produces an error; the disconnected refusal reports
    // none.
    const bool bad = !c.sent_code && c.connected;
    ASSERT_EQ(rig.errors.size(), bad ? 1u : 0u) << c.typed;
    if (bad) {
      EXPECT_EQ(rig.errors.at(0)->code, "bad_code");
      EXPECT_EQ(rig.errors.at(0)->detail, "Код — 6 символов (буквы и цифры)");
    }
  }
}

TEST(Rooms, CreateSendsAndMarksTheRequestPending) {
  RoomsRig rig;
  rig.rooms.create();
  EXPECT_TRUE(rig.rooms.joining());
  ASSERT_EQ(rig.link->sent().size(), 1u);
  EXPECT_EQ(rig.link->sent()[0], protocol::create_room());
}

// A second grant for the same room with a new code and key goes through RAISING again and a second
// RoomEntered, so the mesh count reaches 4 and the edge is started twice.
TEST(Rooms, GrantRaisesTheMeshBeforeRoomEnteredAndAgainWhileInTheRoom) {
  RoomsRig rig;
  rig.rooms.create();
  rig.enter("r1", "K7M2QX");
  EXPECT_FALSE(rig.rooms.joining());
  EXPECT_EQ(rig.rooms.room_id(), "r1");
  EXPECT_EQ(rig.rooms.join_code(), "K7M2QX");
  ASSERT_TRUE(rig.meshes.wait_for(2));  // RAISING, UP

  rig.frame(grant_frame("r1", "Q2W3E4", "k2"));  // a kick elsewhere rotated key and code
  ASSERT_TRUE(rig.meshes.wait_for(4));
  ASSERT_TRUE(rig.entered.wait_for(2));
  EXPECT_EQ(rig.entered.at(1)->join_code, "Q2W3E4");
  EXPECT_EQ(rig.rooms.join_code(), "Q2W3E4");
  const auto starts = rig.edge->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].community, "c-r1");
  EXPECT_EQ(starts[0].key, "k1");
  EXPECT_EQ(starts[0].ip, "100.64.0.7/16");
  EXPECT_EQ(starts[0].supernode, "10.0.0.1:7654");
  EXPECT_EQ(starts[1].key, "k2");
  // In both rounds the mesh is raising before RoomEntered is published; "mesh up" is filtered out
  // because it comes from the raise thread.
  EXPECT_EQ(rig.log_without_up(), (std::vector<std::string>{"mesh raising", "entered r1 K7M2QX",
                                                            "mesh raising", "entered r1 Q2W3E4"}));
}

// A repeated grant with the same code and key re-announces the room without restarting the edge,
// but a failed mesh, a dead edge or a prior leave each make it raise again.
TEST(Rooms, AnUnchangedGrantAfterAReconnectKeepsTheOverlayUp) {
  RoomsRig rig;
  rig.enter("r1", "K7M2QX");
  ASSERT_TRUE(rig.meshes.wait_for(2));
  // Still publishes RoomEntered (count 2) but starts no edge and adds no MeshChanged.
  rig.enter("r1", "K7M2QX");  // the server repeats the grant to a member that reconnected
  EXPECT_EQ(rig.entered.size(), 2u);
  EXPECT_EQ(rig.edge->starts().size(), 1u);
  EXPECT_EQ(rig.mesh->state(), MeshState::UP);
  EXPECT_EQ(rig.meshes.size(), 2u);

  // The next start fails, so the grant with key k2 ends in FAILED: MeshChanged count goes from 2
  // to 4 (RAISING, FAILED) and the edge has two starts.
  rig.edge->fail_with("edge упал");
  rig.frame(grant_frame("r1", "K7M2QX", "k2"));
  ASSERT_TRUE(rig.meshes.wait_for(4));
  EXPECT_EQ(rig.mesh->state(), MeshState::FAILED);
  rig.edge->fail_with("");
  // Starts succeed again: RAISING and UP bring the count to 6 and the starts to 3.
  rig.frame(grant_frame("r1", "K7M2QX", "k2"));  // unchanged, but the mesh failed: raised again
  ASSERT_TRUE(rig.meshes.wait_for(6));
  EXPECT_EQ(rig.mesh->state(), MeshState::UP);
  EXPECT_EQ(rig.edge->starts().size(), 3u);

  rig.edge->die();
  rig.frame(grant_frame("r1", "K7M2QX", "k2"));  // unchanged, but its edge died: raised again
  ASSERT_TRUE(rig.edge->wait_starts(4));
  ASSERT_TRUE(rig.meshes.wait_for(8));
  EXPECT_EQ(rig.mesh->state(), MeshState::UP);
  EXPECT_TRUE(rig.edge->has_process());

  rig.rooms.leave();
  rig.frame(grant_frame("r1", "K7M2QX", "k2"));  // after a leave the same grant raises anew
  // 11 is the 8 seen before, plus DOWN from leave(), plus RAISING and UP for the new grant; starts
  // reach 5.
  ASSERT_TRUE(rig.meshes.wait_for(11));
  EXPECT_EQ(rig.edge->starts().size(), 5u);
}

// A grant missing its key still sets the room and publishes RoomEntered, but the mesh publishes a
// single change with an error and never starts the edge.
TEST(Rooms, GrantWithoutKeyEntersTheRoomWhileTheMeshRefusesIt) {
  RoomsRig rig;
  json f = grant_frame("r1", "K7M2QX");
  f.erase("key");
  rig.frame(f);
  ASSERT_EQ(rig.entered.size(), 1u);
  EXPECT_EQ(rig.rooms.room_id(), "r1");
  ASSERT_EQ(rig.meshes.size(), 1u);
  EXPECT_EQ(rig.meshes.at(0)->error, "неполный грант");
  EXPECT_TRUE(rig.edge->starts().empty());
}

// Every presence for the current room is stored and published; ownership follows the owner of the
// latest one, and a frame without members empties the stored list.
TEST(Rooms, PresenceIsStoredAndOwnershipFollowsIt) {
  RoomsRig rig;
  rig.enter();
  const std::vector<Member> members = {{"u-me", "100.64.0.7/16", 12}, {"u-2", "100.64.0.8/16", std::nullopt}};
  rig.frame(protocol::presence("r1", members, "u-me"));
  ASSERT_EQ(rig.presences.size(), 1u);
  EXPECT_EQ(rig.presences.at(0)->room_id, "r1");
  EXPECT_EQ(rig.presences.at(0)->members, members);
  EXPECT_EQ(rig.presences.at(0)->owner_uid, "u-me");
  EXPECT_EQ(rig.rooms.members(), members);
  EXPECT_TRUE(rig.rooms.is_owner());
  rig.frame(protocol::presence("r1", members, "u-2"));
  EXPECT_FALSE(rig.rooms.is_owner());
  rig.link->set_uid(std::nullopt);
  // With the link's uid cleared and no owner in the frame, is_owner() is false; this frame still
  // counts as the third presence.
  rig.frame(json{{"type", "presence"}, {"room_id", "r1"}});  // no owner, no members
  EXPECT_FALSE(rig.rooms.is_owner());
  EXPECT_TRUE(rig.rooms.members().empty());
  EXPECT_EQ(rig.presences.size(), 3u);
}

// Each frame names another room or none; none may change the room, publish anything or stop the
// edge.
TEST(Rooms, PresenceOrCloseOfAnotherRoomIsIgnored) {
  const json frames[] = {
      protocol::presence("r2", {{"u-2", "100.64.0.8", 1}}, "u-2"),
      protocol::room_closed("r2", "kicked"),
      json{{"type", "room_closed"}, {"reason", "empty"}},  // no room id: "no room", not r1
      json{{"type", "presence"}},
  };
  for (const auto& f : frames) {
    RoomsRig rig;
    rig.enter();
    ASSERT_TRUE(rig.meshes.wait_for(2));
    // Edge stop count taken before the frame so the check below shows the mesh was not lowered.
    const int stops = rig.edge->stops();
    rig.frame(f);
    EXPECT_EQ(rig.rooms.room_id(), "r1") << f.dump();
    EXPECT_EQ(rig.presences.size(), 0u) << f.dump();
    EXPECT_EQ(rig.left.size(), 0u) << f.dump();
    EXPECT_EQ(rig.notices.size(), 0u) << f.dump();
    EXPECT_EQ(rig.edge->stops(), stops) << f.dump();
  }
}

// For each close reason the room is cleared, the mesh is down and the edge process gone before
// RoomLeft, then a Notice follows; an unknown reason and a missing one both get the generic text,
// and a missing one gives an empty RoomLeft reason.
TEST(Rooms, CloseOfThisRoomLowersTheMeshThenTellsWhy) {
  struct Case {
    std::optional<std::string> reason;
    const char* left_reason;
    const char* notice;
  };
  const Case cases[] = {
      {"kicked", "kicked", "Вас исключили из комнаты"},
      {"owner_left", "owner_left", "Владелец вышел — комната закрыта"},
      {"owner_timeout", "owner_timeout", "Владелец не вернулся — комната закрыта"},
      {"empty", "empty", "Комната опустела и закрыта"},
      {"admin_closed", "admin_closed", "Комната закрыта администратором"},
      {"meteor", "meteor", "Комната закрыта"},
      {std::nullopt, "", "Комната закрыта"},
  };
  for (const auto& c : cases) {
    RoomsRig rig;
    rig.enter();
    ASSERT_TRUE(rig.meshes.wait_for(2));
    json f = {{"type", "room_closed"}, {"room_id", "r1"}};
    if (c.reason) {
      f["reason"] = *c.reason;
    }
    rig.frame(f);
    EXPECT_EQ(rig.rooms.room_id(), std::nullopt);
    EXPECT_EQ(rig.rooms.join_code(), "");
    EXPECT_EQ(rig.mesh->state(), MeshState::DOWN);
    EXPECT_FALSE(rig.edge->has_process());
    EXPECT_EQ(
        rig.log_without_up(),
        (std::vector<std::string>{"mesh raising", "entered r1 K7M2QX", "mesh down",
                                  std::string("left ") + c.left_reason, std::string("notice ") + c.notice}))
        << c.left_reason;
  }
}

// Outside a room leave() sends nothing yet still stops the edge once and publishes RoomLeft with
// reason "leave"; inside one it also sends leave for the room and clears owner and members.
TEST(Rooms, LeaveSendsOnlyInARoomButAlwaysLowersTheMesh) {
  RoomsRig rig;
  rig.rooms.leave();  // outside a room
  EXPECT_TRUE(rig.link->sent().empty());
  EXPECT_EQ(rig.edge->stops(), 1);
  ASSERT_EQ(rig.left.size(), 1u);
  EXPECT_EQ(rig.left.at(0)->reason, "leave");

  rig.enter();
  ASSERT_TRUE(rig.meshes.wait_for(2));
  rig.frame(protocol::presence("r1", {{"u-me", "100.64.0.7", 1}}, "u-me"));
  rig.rooms.leave();
  ASSERT_EQ(rig.link->sent().size(), 1u);
  EXPECT_EQ(rig.link->sent()[0], protocol::leave("r1"));
  EXPECT_EQ(rig.left.size(), 2u);
  EXPECT_EQ(rig.mesh->state(), MeshState::DOWN);
  EXPECT_EQ(rig.rooms.room_id(), std::nullopt);
  EXPECT_EQ(rig.rooms.owner_uid(), std::nullopt);
  EXPECT_TRUE(rig.rooms.members().empty());
}

// leave() ends the pending flag but has no room id to send, so a grant arriving afterwards is
// still accepted.
TEST(Rooms, LeaveWhileARequestIsPendingStillLetsALateGrantIn) {
  RoomsRig rig;
  ASSERT_TRUE(rig.rooms.join_by_code("K7M2QX"));
  rig.rooms.leave();
  EXPECT_FALSE(rig.rooms.joining());
  EXPECT_EQ(rig.link->sent().size(), 1u);  // the join only: no room id to leave yet
  rig.enter();
  EXPECT_EQ(rig.rooms.room_id(), "r1");
}

// kick() sends only while in a room and leaves local state untouched; any change would arrive
// later as a server frame.
TEST(Rooms, KickOnlyInARoomAndChangesNothingLocally) {
  RoomsRig rig;
  rig.rooms.kick("u-2");
  EXPECT_TRUE(rig.link->sent().empty());
  EXPECT_EQ(rig.left.size(), 0u);
  rig.enter();
  rig.rooms.kick("u-2");
  ASSERT_EQ(rig.link->sent().size(), 1u);
  EXPECT_EQ(rig.link->sent()[0], protocol::kick("r1", "u-2"));
  EXPECT_EQ(rig.rooms.room_id(), "r1");
}

// Every error frame is published once, with absent code or detail as empty strings; join-related
// codes end the pending create, while not_owner and a codeless error leave it pending.
TEST(Rooms, JoinErrorsEndThePendingRequestOthersOnlyReport) {
  struct Case {
    json frame;
    bool clears;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {protocol::error("rate", ""), true, "rate", ""},
      {protocol::error("no_ip", "Нет адресов"), true, "no_ip", "Нет адресов"},
      {protocol::error("bad_code", "Нет такой комнаты"), true, "bad_code", "Нет такой комнаты"},
      {protocol::error("room_full", "Комната заполнена"), true, "room_full", "Комната заполнена"},
      {protocol::error("need_update", "Обновитесь"), true, "need_update", "Обновитесь"},
      {protocol::error("server_busy", "Занято"), true, "server_busy", "Занято"},
      {protocol::error("not_owner", "Не владелец"), false, "not_owner", "Не владелец"},
      {json{{"type", "error"}}, false, "", ""},
  };
  for (const auto& c : cases) {
    RoomsRig rig;
    rig.rooms.create();
    rig.frame(c.frame);
    EXPECT_EQ(rig.rooms.joining(), !c.clears) << c.code;
    ASSERT_EQ(rig.errors.size(), 1u) << c.code;
    EXPECT_EQ(rig.errors.at(0)->code, c.code);
    EXPECT_EQ(rig.errors.at(0)->detail, c.detail);
  }
}

// stop() sends nothing to the server, publishes RoomLeft with reason "shutdown" and lowers the
// mesh.
TEST(Rooms, StopLeavesQuietlyForShutdown) {
  RoomsRig rig;
  rig.enter();
  ASSERT_TRUE(rig.meshes.wait_for(2));
  rig.rooms.stop();
  EXPECT_TRUE(rig.link->sent().empty());
  ASSERT_EQ(rig.left.size(), 1u);
  EXPECT_EQ(rig.left.at(0)->reason, "shutdown");
  EXPECT_EQ(rig.mesh->state(), MeshState::DOWN);
}

// An unknown frame type and a non-object frame are both ignored without error or new room event.
TEST(Rooms, OtherFrameTypesChangeNothing) {
  RoomsRig rig;
  rig.enter();
  rig.frame(json{{"type", "hello"}, {"room_id", "r9"}});
  rig.frame(json::array({1, 2}));
  EXPECT_EQ(rig.rooms.room_id(), "r1");
  EXPECT_EQ(rig.errors.size(), 0u);
  EXPECT_EQ(rig.entered.size(), 1u);
}

// Frames on a receive thread while another thread reads and leaves: the held fields are
// guarded (ThreadSanitizer checks this suite).
TEST(Rooms, ReadersOnOtherThreadsRaceNoWriter) {
  RoomsRig rig;
  std::atomic<bool> done{false};
  // The receive thread grants r0, r1, r2 in turn with a presence each; all 200 grants must publish
  // RoomEntered, since a leave in between never blocks a later grant.
  std::thread receive([&] {
    for (int i = 0; i < 200; ++i) {
      rig.enter("r" + std::to_string(i % 3), "K7M2QX");
      rig.frame(protocol::presence("r" + std::to_string(i % 3), {{"u-me", "100.64.0.7", 1}}, "u-me"));
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    (void)rig.rooms.room_id();
    (void)rig.rooms.members();
    (void)rig.rooms.is_owner();
    // A leave every 50 reads makes the test thread write the same fields the receive thread
    // updates.
    if (++reads % 50 == 0) {
      rig.rooms.leave();
    }
  }
  receive.join();
  rig.rooms.leave();
  EXPECT_EQ(rig.rooms.room_id(), std::nullopt);
  EXPECT_EQ(rig.entered.size(), 200u);
}

}  // namespace
}  // namespace orvane
