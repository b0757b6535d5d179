#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/core/events.h"
#include "client/mesh/mesh.h"
#include "tests/support/event_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_edge.h"

namespace orvane {
namespace {

using testing::EventRecorder;
using testing::FakeEdge;
using namespace std::chrono_literals;

const Grant GRANT{"room-a", "secret", "100.64.1.7/16", "127.0.0.1:7654"};
const Grant OTHER{"room-b", "secret2", "100.64.1.8/16", "127.0.0.1:7654"};

struct MeshFixture : ::testing::Test {
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<FakeEdge> edge = std::make_shared<FakeEdge>();
  EventRecorder<MeshChanged> events{*bus};
  Mesh mesh{bus, edge};

  void expect_event(std::size_t i, MeshState state, MeshState prev, const std::string& address = "",
                    const std::string& error = "") {
    ASSERT_TRUE(events.wait_for(i + 1)) << "event " << i << " never came";
    auto e = events.at(i);
    EXPECT_EQ(e->state, state) << i;
    EXPECT_EQ(e->prev, prev) << i;
    EXPECT_EQ(e->address, address) << i;
    EXPECT_EQ(e->error, error) << i;
  }
};

TEST(Grant, AddressAndValidity) {
  EXPECT_EQ(GRANT.address(), "100.64.1.7");
  EXPECT_EQ((Grant{"c", "k", "100.64.0.1", "s"}.address()), "100.64.0.1");
  EXPECT_EQ((Grant{"c", "k", "", "s"}.address()), "");
  EXPECT_TRUE(GRANT.valid());
  for (const Grant& g : {Grant{"", "k", "i", "s"}, Grant{"c", "", "i", "s"}, Grant{"c", "k", "", "s"},
                         Grant{"c", "k", "i", ""}}) {
    EXPECT_FALSE(g.valid());
  }
}

TEST_F(MeshFixture, IncompleteGrantIsRefusedWithoutTouchingTheEdge) {
  Grant no_key = GRANT;
  no_key.key.clear();
  EXPECT_FALSE(mesh.up(no_key));
  expect_event(0, MeshState::DOWN, MeshState::DOWN, "", "неполный грант");
  EXPECT_EQ(mesh.state(), MeshState::DOWN);
  EXPECT_EQ(edge->stops(), 0);
  // A valid raise afterwards is the first and only one to reach the edge.
  EXPECT_TRUE(mesh.up(GRANT));
  expect_event(2, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  ASSERT_EQ(edge->starts().size(), 1U);
  EXPECT_EQ(edge->starts()[0].key, "secret");
  EXPECT_EQ(events.size(), 3U);
}

TEST_F(MeshFixture, RaiseSucceedsWithTheGrantValuesAndAddress) {
  edge->hold_starts(true);
  EXPECT_TRUE(mesh.up(GRANT));
  expect_event(0, MeshState::RAISING, MeshState::DOWN);
  ASSERT_TRUE(edge->wait_in_start());
  EXPECT_EQ(mesh.state(), MeshState::RAISING);
  EXPECT_EQ(mesh.address(), "");
  edge->release_one();
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  EXPECT_TRUE(mesh.up_now());
  EXPECT_EQ(mesh.address(), "100.64.1.7");
  auto call = edge->starts().at(0);
  EXPECT_EQ(call.community, "room-a");
  EXPECT_EQ(call.key, "secret");
  EXPECT_EQ(call.ip, "100.64.1.7/16");
  EXPECT_EQ(call.supernode, "127.0.0.1:7654");
}

TEST_F(MeshFixture, RaiseFailureCarriesTheMessage) {
  edge->fail_with("n2n edge не запустился.\n\nx | y");
  mesh.up(GRANT);
  expect_event(1, MeshState::FAILED, MeshState::RAISING, "", "n2n edge не запустился.\n\nx | y");
  EXPECT_EQ(mesh.state(), MeshState::FAILED);
  EXPECT_EQ(mesh.address(), "");
}

TEST_F(MeshFixture, RefusalOnAMeshThatIsUpKeepsItUpAndCarriesTheAddress) {
  mesh.up(GRANT);
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  EXPECT_FALSE(mesh.up(Grant{}));
  expect_event(2, MeshState::UP, MeshState::UP, "100.64.1.7", "неполный грант");
  EXPECT_TRUE(mesh.up_now());
}

TEST_F(MeshFixture, UpOnAnUpMeshReraises) {
  mesh.up(GRANT);
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  mesh.up(OTHER);
  expect_event(2, MeshState::RAISING, MeshState::UP);
  expect_event(3, MeshState::UP, MeshState::RAISING, "100.64.1.8");
  EXPECT_EQ(edge->starts().size(), 2U);
}

// Runs `call` on another thread and says whether it returned within a generous bound: a call
// that should return at once, made while an edge start is held, must not wait for it. The
// thread is left behind when it hangs, so a failing mesh fails the test instead of hanging it.
bool returns_while_held(std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return returned.wait_for(10s) == std::future_status::ready;
}

// The stale raise's outcome is looked at before the second raise may even start: with the
// stale result wrongly applied, the mesh would be UP (with the new grant's address) right here.
TEST_F(MeshFixture, TwoQuickUpsGiveOneRaisingAndOnlyTheSecondOutcome) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  mesh.up(OTHER);
  edge->release_one();
  ASSERT_TRUE(edge->wait_launched(1));
  ASSERT_TRUE(edge->wait_starts(2));  // the first raise has let go of the edge
  EXPECT_EQ(mesh.state(), MeshState::RAISING);
  EXPECT_EQ(mesh.address(), "");
  EXPECT_GE(edge->stops(), 1);  // the stale raise stopped its own child
  EXPECT_EQ(events.size(), 1U);
  edge->release_one();
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.8");
  EXPECT_EQ(events.size(), 2U);
  EXPECT_EQ(events.at(0)->state, MeshState::RAISING);
  EXPECT_EQ(mesh.address(), "100.64.1.8");
  EXPECT_EQ(edge->running(), (FakeEdge::StartCall{"room-b", "secret2", "100.64.1.8/16", "127.0.0.1:7654"}));
}

TEST_F(MeshFixture, SupersededRaiseThatHadNotStartedLaunchesNothing) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  mesh.up(OTHER);
  mesh.up(GRANT);
  edge->release_one();
  ASSERT_TRUE(edge->wait_starts(2));
  // The middle raise found itself stale before calling start: the second start is the third's.
  EXPECT_EQ(edge->starts()[1].community, "room-a");
  EXPECT_EQ(mesh.state(), MeshState::RAISING);
  edge->release_one();
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  EXPECT_EQ(edge->starts().size(), 2U);
  EXPECT_EQ(events.size(), 2U);
  EXPECT_EQ(edge->overlapping(), 0);
}

TEST_F(MeshFixture, DownDuringRaiseReturnsAtOnceAndTheStaleRaiseStopsItsChild) {
  struct Case {
    const char* name;
    std::string failure;
  };
  for (const Case& c : {Case{"launching", ""}, Case{"failing", "boom"}}) {
    auto bus = std::make_shared<EventBus>();
    auto edge = std::make_shared<FakeEdge>();
    EventRecorder<MeshChanged> events(*bus);
    Mesh mesh(bus, edge);
    edge->hold_starts(true);
    edge->fail_with(c.failure);
    mesh.up(GRANT);
    ASSERT_TRUE(edge->wait_in_start()) << c.name;
    EXPECT_TRUE(returns_while_held([&] { mesh.down(); })) << c.name;
    ASSERT_TRUE(events.wait_for(2)) << c.name;
    EXPECT_EQ(events.at(1)->state, MeshState::DOWN) << c.name;
    EXPECT_EQ(events.at(1)->prev, MeshState::RAISING) << c.name;
    edge->release_one();
    // The stale raise decides, then stops its own child (launched or not) before letting go.
    ASSERT_TRUE(edge->wait_stops(1)) << c.name;
    EXPECT_FALSE(edge->has_process()) << c.name;
    EXPECT_EQ(mesh.state(), MeshState::DOWN) << c.name;
    EXPECT_EQ(events.size(), 2U) << c.name;
  }
}

// Shutdown waits for a start in flight: its stale raise stops the child before the wait ends.
TEST_F(MeshFixture, WaitSettledEndsOnlyAfterAStaleRaiseStoppedItsChild) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  mesh.down();
  EXPECT_FALSE(mesh.wait_settled(std::chrono::milliseconds(50)));
  edge->release_one();
  ASSERT_TRUE(mesh.wait_settled(std::chrono::seconds(10)));
  EXPECT_EQ(edge->stops(), 1);
  EXPECT_FALSE(edge->has_process());
  EXPECT_TRUE(mesh.wait_settled(std::chrono::milliseconds(0)));
}

// A down() that was called while a start was in flight must not stop the edge of an up() that
// came after it: the mesh would be UP with an address shown and no edge running.
TEST_F(MeshFixture, StaleDownNeverStopsANewerRaisesEdge) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  ASSERT_TRUE(returns_while_held([&] { mesh.down(); }));
  ASSERT_TRUE(returns_while_held([&] { mesh.up(OTHER); }));
  edge->release_one();
  ASSERT_TRUE(edge->wait_starts(2));
  edge->release_one();
  expect_event(3, MeshState::UP, MeshState::RAISING, "100.64.1.8");
  EXPECT_EQ(edge->running(), (FakeEdge::StartCall{"room-b", "secret2", "100.64.1.8/16", "127.0.0.1:7654"}));
  EXPECT_EQ(edge->overlapping(), 0);
}

TEST_F(MeshFixture, DownOnADownMeshEmitsNothingButStopsTheEdge) {
  mesh.down();
  mesh.down();
  EXPECT_EQ(events.size(), 0U);
  EXPECT_EQ(edge->stops(), 2);
}

TEST_F(MeshFixture, DownFromUpAndFromFailed) {
  mesh.up(GRANT);
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  mesh.down();
  expect_event(2, MeshState::DOWN, MeshState::UP);
  edge->fail_with("x");
  mesh.up(GRANT);
  expect_event(4, MeshState::FAILED, MeshState::RAISING, "", "x");
  mesh.down();
  expect_event(5, MeshState::DOWN, MeshState::FAILED);
}

TEST_F(MeshFixture, PeersAreAskedOnlyWhileUp) {
  edge->set_peers({{"100.64.0.3", true}, {"100.64.0.4", false}});
  EXPECT_TRUE(mesh.peers().empty());
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  EXPECT_TRUE(mesh.peers().empty());
  EXPECT_EQ(edge->peer_queries(), 0);
  edge->release_one();
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(mesh.peers(), (std::vector<PeerInfo>{{"100.64.0.3", true}, {"100.64.0.4", false}}));
  EXPECT_EQ(edge->peer_queries(), 1);
}

TEST_F(MeshFixture, SubscriberMayCallDownFromTheUpEvent) {
  bus->on<MeshChanged>([&](const MeshChanged& e) {
    if (e.state == MeshState::UP) {
      mesh.down();
    }
  });
  mesh.up(GRANT);
  expect_event(2, MeshState::DOWN, MeshState::UP);
}

// A subscriber that waits for another thread's up()/down() does not hold that thread up: no
// lock of the mesh is held while events are delivered, and the waiting event stays in order.
TEST_F(MeshFixture, NoLockIsHeldWhileSubscribersRun) {
  std::atomic<bool> other_returned{false};
  bus->on<MeshChanged>([&](const MeshChanged& e) {
    if (e.state == MeshState::RAISING) {
      other_returned = returns_while_held([&] {
        EXPECT_EQ(mesh.state(), MeshState::RAISING);
        mesh.down();
      });
    }
  });
  edge->hold_starts(true);
  mesh.up(GRANT);
  EXPECT_TRUE(other_returned.load());
  expect_event(1, MeshState::DOWN, MeshState::RAISING);
  edge->release_one();
  ASSERT_TRUE(edge->wait_stops(1));
  EXPECT_EQ(events.size(), 2U);
}

// Checks that the recorded events form one chain (every event's prev is the state of the event
// before, and no event repeats its state) ending in `last`.
void expect_consistent_chain(const std::vector<std::shared_ptr<const MeshChanged>>& all, MeshState last) {
  ASSERT_FALSE(all.empty());
  MeshState current = MeshState::DOWN;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->prev, current) << "event " << i;
    EXPECT_NE(all[i]->state, all[i]->prev) << "event " << i;
    current = all[i]->state;
  }
  EXPECT_EQ(current, last);
}

// Runs `rounds` up/down/up sequences from several threads, each thread ending with an up().
void hammer(Mesh& mesh, int threads_count, int rounds) {
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        mesh.up((i + t) % 2 != 0 ? GRANT : OTHER);
        mesh.down();
        mesh.up((i + t) % 2 != 0 ? OTHER : GRANT);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

// Hammers up/down from several threads: the event stream must stay a consistent chain and end
// in the mesh's final state, with no edge left behind.
TEST_F(MeshFixture, EventsFollowTheOrderOfStateChangesUnderRaces) {
  hammer(mesh, 4, 20);
  mesh.down();
  // Nothing changes the state after the last down(); the stale raises still end and stop
  // whatever they launched.
  ASSERT_TRUE(testing::eventually([&] {
    const auto all = events.all();
    return !edge->has_process() && !all.empty() && all.back()->state == MeshState::DOWN;
  }));
  expect_consistent_chain(events.all(), MeshState::DOWN);
  EXPECT_EQ(mesh.state(), MeshState::DOWN);
  EXPECT_EQ(edge->overlapping(), 0);
}

// Raisers and a lowerer race; once the last raise has ended, UP means a live edge child
// running the latest grant, and DOWN means no child at all. A down() that waited for the edge
// while an up() came after it must not stop that newer raise's edge.
TEST_F(MeshFixture, UpMeansALiveEdgeWithTheLatestGrantAfterRaces) {
  constexpr int ROUNDS = 100;
  int ended_up = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto bus = std::make_shared<EventBus>();
    auto edge = std::make_shared<FakeEdge>();
    EventRecorder<MeshChanged> events(*bus);
    edge->take_time_to_start(std::chrono::microseconds(300));
    Mesh mesh(bus, edge);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          if (t == 0) {
            mesh.down();
          } else {
            mesh.up((i + t) % 2 != 0 ? GRANT : OTHER);
          }
          // Paced like the start, so calls keep meeting starts in flight.
          std::this_thread::sleep_for(std::chrono::microseconds(100 * ((i * 7 + t * 3) % 5)));
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    ASSERT_TRUE(testing::eventually([&] { return mesh.state() != MeshState::RAISING; })) << round;
    if (mesh.state() == MeshState::UP) {
      ++ended_up;
      const auto running = edge->running();
      ASSERT_TRUE(running.has_value()) << "UP without an edge in round " << round;
      EXPECT_EQ(running->ip, mesh.address() + "/16") << round;
    } else {
      ASSERT_EQ(mesh.state(), MeshState::DOWN) << round;
      EXPECT_TRUE(testing::eventually([&] { return !edge->has_process(); })) << round;
    }
    const MeshState last = mesh.state();
    ASSERT_TRUE(testing::eventually([&] {
      const auto all = events.all();
      return !all.empty() && all.back()->state == last;
    })) << round;
    expect_consistent_chain(events.all(), last);
    EXPECT_EQ(edge->overlapping(), 0) << round;
  }
  RecordProperty("rounds_ending_up", ended_up);
}

}  // namespace
}  // namespace orvane
