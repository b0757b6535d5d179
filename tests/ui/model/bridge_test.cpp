#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/core/events.h"
#include "client/mesh/mesh.h"
#include "client/modules/module_events.h"
#include "client/modules/rooms.h"
#include "tests/support/fake_edge.h"
#include "tests/support/fake_modules.h"
#include "tests/support/qt_wait.h"
#include "ui/model/bind.h"
#include "ui/model/qt_bridge.h"

namespace orvane::ui {
namespace {

using testing::process_until;

TEST(QtBridge, DeliversWorkerEventsOnTheGuiThreadInEmissionOrder) {
  auto bus = std::make_shared<EventBus>();
  QtBridge bridge(bus);
  QThread* const gui = QThread::currentThread();
  std::vector<int> seen;
  std::atomic<bool> all_on_gui{true};
  bridge.on<Rtt>([&](const Rtt& e) {
    all_on_gui = all_on_gui && QThread::currentThread() == gui;
    seen.push_back(e.ms);
  });

  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      bus->emit(Rtt(i));
    }
  });
  worker.join();
  EXPECT_TRUE(seen.empty());  // queued: nothing runs until the GUI loop turns
  ASSERT_TRUE(process_until([&] { return seen.size() == 50; }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) {
    expected[i] = i;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(all_on_gui);
}

TEST(QtBridge, EmitOnTheGuiThreadRunsInsideTheEmit) {
  auto bus = std::make_shared<EventBus>();
  QtBridge bridge(bus);
  std::vector<std::string> seen;
  bridge.on<Notice>([&](const Notice& e) { seen.push_back(e.text); });
  bus->emit(Notice("сразу"));
  EXPECT_EQ(seen, std::vector<std::string>{"сразу"});

  bool posted = false;
  bridge.post([&] { posted = true; });
  EXPECT_TRUE(posted);
}

TEST(QtBridge, PostFromAWorkerRunsOnTheGuiThread) {
  auto bus = std::make_shared<EventBus>();
  QtBridge bridge(bus);
  QThread* ran_on = nullptr;
  std::thread worker([&] { bridge.post([&] { ran_on = QThread::currentThread(); }); });
  worker.join();
  ASSERT_TRUE(process_until([&] { return ran_on != nullptr; }));
  EXPECT_EQ(ran_on, QThread::currentThread());
}

TEST(QtBridge, ThrowingCallbackIsReportedAndLaterEventsStillArrive) {
  auto bus = std::make_shared<EventBus>();
  QtBridge bridge(bus);
  std::vector<std::string> seen;
  bridge.on<Notice>([&](const Notice& e) {
    if (e.text == "bad") {
      throw std::runtime_error("сломалось");
    }
    seen.push_back(e.text);
  });
  ::testing::internal::CaptureStdout();
  std::thread worker([&] {
    bus->emit(Notice("bad"));
    bus->emit(Notice("good"));
  });
  worker.join();
  const bool arrived = process_until([&] { return seen.size() == 1; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(seen, std::vector<std::string>{"good"});
  EXPECT_EQ(out, "[bridge] обработчик события упал: std::runtime_error: сломалось\n");
}

TEST(QtBridge, EventsAfterTheBridgeIsGoneAreDropped) {
  auto bus = std::make_shared<EventBus>();
  int calls = 0;
  {
    QtBridge bridge(bus);
    bridge.on<Rtt>([&](const Rtt&) { ++calls; });
    std::thread worker([&] { bus->emit(Rtt(1)); });
    worker.join();  // queued, never run: the bridge goes first
  }
  bus->emit(Rtt(2));
  std::thread worker([&] { bus->emit(Rtt(3)); });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
}

// ---- bind ----

// The rooms module's current room, as bind reads it.
struct RoomAt final : RoomView {
  std::optional<std::string> room;
  [[nodiscard]] std::optional<std::string> room_id() const override { return room; }
};

struct Bound {
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<RoomAt> rooms = std::make_shared<RoomAt>();
  std::optional<std::string>& room = rooms->room;
  UiModel model;
  QtBridge bridge{bus};

  Bound() { ui::bind(model, bridge, rooms); }
};

TEST(Bind, LinkAuthenticationAndRoundTrip) {
  Bound b;
  struct Case {
    LinkState state;
    const char* expected;
  };
  const Case cases[] = {{LinkState::ONLINE, "lobby"},        {LinkState::AUTHENTICATING, "disconnected"},
                        {LinkState::ONLINE, "lobby"},        {LinkState::CONNECTING, "disconnected"},
                        {LinkState::ONLINE, "lobby"},        {LinkState::STOPPED, "disconnected"},
                        {LinkState::OFFLINE, "disconnected"}};
  for (const auto& c : cases) {
    b.bus->emit(LinkChanged(c.state, LinkState::OFFLINE));
    EXPECT_EQ(b.model.text(Field::conn_state), c.expected) << to_string(c.state);
  }
  int uid_calls = 0;
  b.model.on(Field::uid, [&](const Value&) {
    ++uid_calls;
    EXPECT_EQ(b.model.text(Field::real_ip), "203.0.113.5");  // one update
  });
  b.bus->emit(Authenticated("u-me", "203.0.113.5"));
  EXPECT_EQ(uid_calls, 1);
  EXPECT_EQ(b.model.text(Field::uid), "u-me");
  b.bus->emit(Rtt(37));
  EXPECT_EQ(b.model.my_rtt_ms(), 37);
}

TEST(Bind, MeshChangesSetAddressLivenessAndFailure) {
  Bound b;
  b.model.set({{Field::entering, true}, {Field::mesh_live, true}});
  b.bus->emit(MeshChanged(MeshState::UP, MeshState::RAISING, "100.64.0.7"));
  EXPECT_EQ(b.model.text(Field::overlay_ip), "100.64.0.7");
  EXPECT_TRUE(b.model.flag(Field::mesh_live));  // UP keeps liveness
  EXPECT_TRUE(b.model.flag(Field::entering));

  b.bus->emit(MeshChanged(MeshState::RAISING, MeshState::UP));
  EXPECT_EQ(b.model.text(Field::overlay_ip), "");
  EXPECT_FALSE(b.model.flag(Field::mesh_live));
  EXPECT_TRUE(b.model.flag(Field::entering));
  EXPECT_FALSE(b.model.flag(Field::error));

  b.model.set({{Field::mesh_live, true}});
  b.bus->emit(MeshChanged(MeshState::FAILED, MeshState::RAISING, "", "edge упал"));
  EXPECT_EQ(b.model.text(Field::overlay_ip), "");
  EXPECT_FALSE(b.model.flag(Field::mesh_live));
  EXPECT_FALSE(b.model.flag(Field::entering));
  EXPECT_TRUE(b.model.flag(Field::error));
}

TEST(Bind, RoomEnteredAndLeft) {
  Bound b;
  b.model.set({{Field::entering, true}, {Field::error, true}});
  b.bus->emit(RoomEntered("r1", "K7M2QX"));
  EXPECT_EQ(b.model.text(Field::in_room_id), "r1");
  EXPECT_EQ(b.model.text(Field::join_code), "K7M2QX");
  EXPECT_FALSE(b.model.flag(Field::entering));
  EXPECT_FALSE(b.model.flag(Field::error));

  b.room = "r1";
  b.bus->emit(MeshChanged(MeshState::UP, MeshState::RAISING, "100.64.0.7"));
  b.bus->emit(Presence("r1", {{"u1", "100.64.0.1", 5}}, "u1"));
  b.model.set({{Field::mesh_live, true}, {Field::entering, true}, {Field::error, true}});

  std::vector<std::string> members_seen_by_room_watcher;
  b.model.on(Field::in_room_id, [&](const Value&) {
    members_seen_by_room_watcher.push_back(std::to_string(b.model.members().size()));
  });
  b.bus->emit(RoomLeft("kicked"));
  EXPECT_EQ(members_seen_by_room_watcher, std::vector<std::string>{"0"});
  for (Field f : {Field::in_room_id, Field::join_code, Field::overlay_ip, Field::owner_uid}) {
    EXPECT_EQ(b.model.text(f), "") << field_name(f);
  }
  EXPECT_TRUE(b.model.members().empty());
  EXPECT_FALSE(b.model.flag(Field::entering));
  EXPECT_FALSE(b.model.flag(Field::mesh_live));
  EXPECT_TRUE(b.model.flag(Field::error));  // outlives leaving
}

TEST(Bind, PresenceOnlyForTheRoomsModulesCurrentRoom) {
  const Members members = {{"u1", "100.64.0.1/16", 5}, {"u2", "100.64.0.2/16", std::nullopt}};
  struct Case {
    const char* name;
    bool has_rooms;
    std::optional<std::string> current;
    const char* event_room;
    bool accepted;
  };
  const Case cases[] = {
      {"same room", true, "r1", "r1", true},
      {"other room", true, "r1", "r2", false},
      {"rooms module outside a room", true, std::nullopt, "", false},
      {"no rooms module", false, "r1", "r1", false},
  };
  for (const auto& c : cases) {
    auto bus = std::make_shared<EventBus>();
    QtBridge bridge(bus);
    UiModel model;
    auto rooms = std::make_shared<RoomAt>();
    rooms->room = c.current;
    ui::bind(model, bridge, c.has_rooms ? rooms : nullptr);
    bus->emit(Presence(c.event_room, members, "u1"));
    EXPECT_EQ(model.members(), c.accepted ? members : Members{}) << c.name;
    EXPECT_EQ(model.text(Field::owner_uid), c.accepted ? "u1" : "") << c.name;
  }
}

// The real rooms module: frames arrive on a receive thread while the GUI thread handles the
// presences they cause and asks the module for its room (ThreadSanitizer checks this suite).
TEST(Bind, TakesPresenceForTheRoomTheRoomsModuleHoldsAcrossThreads) {
  auto bus = std::make_shared<EventBus>();
  auto mesh = std::make_shared<Mesh>(bus, std::make_shared<orvane::testing::FakeEdge>());
  auto rooms = std::make_shared<Rooms>(bus, std::make_shared<orvane::testing::FakeLink>(), mesh);
  QtBridge bridge(bus);
  UiModel model;
  ui::bind(model, bridge, rooms);
  const Members last = {{"u9", "100.64.0.9/16", 3}};
  std::thread receive([&] {
    for (int i = 0; i < 50; ++i) {
      const std::string room = "r" + std::to_string(i);
      bus->emit(Frame(protocol::room_grant({room, "K7M2QX", "c", "k", "100.64.0.7/16", "10.0.0.1:7654"})));
      bus->emit(Frame(protocol::presence(room, {{"u" + std::to_string(i), "100.64.0.8", 1}}, "u1")));
    }
    bus->emit(Frame(protocol::presence("r49", last, "u9")));
  });
  EXPECT_TRUE(testing::process_until([&] { return model.members() == last; }));
  receive.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(model.members(), last);
  EXPECT_EQ(model.text(Field::owner_uid), "u9");
  rooms->stop();
}

TEST(Bind, IdenticalPresenceCausesNoRefresh) {
  Bound b;
  b.room = "r1";
  int refreshes = 0;
  b.model.on(Field::members, [&](const Value&) { ++refreshes; });
  const Members members = {{"u1", "100.64.0.1/16", 5}};
  b.bus->emit(Presence("r1", members, "u1"));
  b.bus->emit(Presence("r1", members, "u1"));
  EXPECT_EQ(refreshes, 1);
}

TEST(Bind, ErrorEndsEnteringAndRaisesTheFlag) {
  Bound b;
  b.model.set({{Field::entering, true}});
  b.bus->emit(Error("room_full", "Комната заполнена"));
  EXPECT_FALSE(b.model.flag(Field::entering));
  EXPECT_TRUE(b.model.flag(Field::error));
}

TEST(Bind, LaterInterfaceSubscriptionsSeeTheModelAlreadyChanged) {
  Bound b;
  b.model.set({{Field::entering, true}});
  bool error_flag_seen = false;
  bool entering_seen = true;
  b.bridge.on<Error>([&](const Error&) {
    error_flag_seen = b.model.flag(Field::error);
    entering_seen = b.model.flag(Field::entering);
  });
  std::thread worker([&] { b.bus->emit(Error("rate", "Слишком часто")); });
  worker.join();
  ASSERT_TRUE(process_until([&] { return error_flag_seen; }));
  EXPECT_FALSE(entering_seen);
}

TEST(Bind, EventsFromWorkerThreadsReachTheModelOnTheGuiThread) {
  Bound b;
  b.room = "r9";
  QThread* const gui = QThread::currentThread();
  std::vector<QThread*> watcher_threads;
  b.model.on(Field::members, [&](const Value&) { watcher_threads.push_back(QThread::currentThread()); });
  std::thread receive([&] {
    b.bus->emit(RoomEntered("r9", "K7M2QX"));
    b.bus->emit(Presence("r9", {{"u1", "100.64.0.1", 3}}, "u1"));
  });
  std::thread mesh([&] { b.bus->emit(MeshChanged(MeshState::UP, MeshState::RAISING, "100.64.0.9")); });
  receive.join();
  mesh.join();
  ASSERT_TRUE(
      process_until([&] { return !watcher_threads.empty() && b.model.text(Field::overlay_ip) != ""; }));
  EXPECT_EQ(b.model.text(Field::in_room_id), "r9");
  EXPECT_EQ(watcher_threads, std::vector<QThread*>{gui});
}

}  // namespace
}  // namespace orvane::ui
