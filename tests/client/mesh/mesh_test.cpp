#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "client/core/events.h"
#include "client/mesh/mesh.h"
#include "tests/support/event_recorder.h"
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
  std::this_thread::sleep_for(50ms);  // give a wrongly started raise a chance to show
  EXPECT_TRUE(edge->starts().empty());
  EXPECT_EQ(edge->stops(), 0);
  EXPECT_EQ(events.size(), 1U);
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

TEST_F(MeshFixture, TwoQuickUpsGiveOneRaisingAndOnlyTheSecondOutcome) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  mesh.up(OTHER);
  edge->release_one();  // the first raise finishes, stale
  edge->release_one();  // the second one
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.8");
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events.at(0)->state, MeshState::RAISING);
  EXPECT_EQ(mesh.address(), "100.64.1.8");
}

TEST_F(MeshFixture, SupersededRaiseThatHadNotStartedLaunchesNothing) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  mesh.up(OTHER);
  mesh.up(GRANT);
  edge->release_one();
  edge->release_one();
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7");
  std::this_thread::sleep_for(100ms);
  // The middle raise found itself stale before calling start.
  EXPECT_EQ(edge->starts().size(), 2U);
  EXPECT_EQ(events.size(), 2U);
}

TEST_F(MeshFixture, DownDuringRaiseWinsAndNoChildOutlivesIt) {
  edge->hold_starts(true);
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    edge->release_one();
  });
  mesh.down();  // waits for the launch in flight, then stops it
  release.join();
  EXPECT_FALSE(edge->has_process());
  expect_event(1, MeshState::DOWN, MeshState::RAISING);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.size(), 2U);
  EXPECT_EQ(mesh.state(), MeshState::DOWN);
}

TEST_F(MeshFixture, DownDuringAFailingRaiseEmitsNoFailure) {
  edge->hold_starts(true);
  edge->fail_with("boom");
  mesh.up(GRANT);
  ASSERT_TRUE(edge->wait_in_start());
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    edge->release_one();
  });
  mesh.down();
  release.join();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events.at(1)->state, MeshState::DOWN);
  EXPECT_EQ(mesh.state(), MeshState::DOWN);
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

// Hammers up/down from several threads: the event stream must stay a consistent chain
// (every event's prev is the state of the event before) and end in the mesh's final state.
TEST_F(MeshFixture, EventsFollowTheOrderOfStateChangesUnderRaces) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 3 == 0) {
          mesh.down();
        } else {
          mesh.up((i % 2) != 0 ? GRANT : OTHER);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  mesh.down();
  std::this_thread::sleep_for(200ms);  // let stale raise threads finish
  auto all = events.all();
  ASSERT_FALSE(all.empty());
  MeshState current = MeshState::DOWN;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->prev, current) << "event " << i;
    EXPECT_NE(all[i]->state, all[i]->prev) << "event " << i;
    current = all[i]->state;
  }
  EXPECT_EQ(current, MeshState::DOWN);
  EXPECT_EQ(mesh.state(), MeshState::DOWN);
  EXPECT_FALSE(edge->has_process());
}

}  // namespace
}  // namespace orvane
