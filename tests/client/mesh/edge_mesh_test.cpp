/*
 * Runs Mesh on top of a real EdgeManager whose executable is a copied shell fixture, with the
 * sysfs operstate set to up, and checks the MeshChanged events it publishes on the bus. Each event
 * carries the new state, the previous state, the address without its prefix length, and an error
 * text.
 */
#include <gtest/gtest.h>

#include "client/core/events.h"
#include "client/mesh/edge_manager.h"
#include "client/mesh/linux_backend.h"
#include "client/mesh/mesh.h"
#include "tests/client/mesh/edge_test_support.h"
#include "tests/support/event_recorder.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mesh over the real edge manager and a fake daemon executable.
struct MeshOverEdgeManager : ::testing::Test {
  testing::TempDir dir;
  fs::path base = dir.path() / "stage";
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  testing::EventRecorder<MeshChanged> events{*bus};
  const Grant grant{"room-a", "s3cret-key", "100.64.1.7/16", "127.0.0.1:7654"};

  // Installs the fixture as the edge executable, marks the interface up, and builds a manager with
  // a silent console and the given alive window.
  std::shared_ptr<EdgeManager> manager(const std::string& fixture, std::chrono::milliseconds window) {
    fs::create_directories(base / "bin" / "n2n");
    fs::copy_file(fs::path(ORVANE_EDGE_FIXTURES) / fixture, base / "bin" / "n2n" / "edge",
                  fs::copy_options::overwrite_existing);
    testing::write_file(dir.path() / "sys" / "Orvane" / "operstate", "up\n");
    EdgeManagerConfig c;
    c.base = base;
    c.profile = dir.path() / "profile";
    c.backend = [runner = runner, sys = dir.path() / "sys"](const fs::path& b, const fs::path& logs) {
      return std::make_shared<LinuxBackend>(b, logs, runner, sys);
    };
    c.console = [](const std::string&) {};
    c.alive_window = window;
    c.alive_poll = 20ms;
    return std::make_shared<EdgeManager>(c);
  }

  void expect_event(std::size_t i, MeshState state, MeshState prev, const std::string& address,
                    const std::string& error) {
    // Waits until at least i + 1 events are recorded before reading event i.
    ASSERT_TRUE(events.wait_for(i + 1)) << "event " << i << " never came";
    const auto e = events.at(i);
    EXPECT_EQ(e->state, state) << i;
    EXPECT_EQ(e->prev, prev) << i;
    EXPECT_EQ(e->address, address) << i;
    EXPECT_EQ(e->error, error) << i;
  }
};

TEST_F(MeshOverEdgeManager, UpRunsTheDaemonAndDownEndsIt) {
  // The 300 ms window lets the raise finish quickly while the daemon keeps running.
  auto edge = manager("edge_stays.sh", 300ms);
  Mesh mesh(bus, edge);
  ASSERT_TRUE(mesh.up(grant));
  expect_event(0, MeshState::RAISING, MeshState::DOWN, "", "");
  expect_event(1, MeshState::UP, MeshState::RAISING, "100.64.1.7", "");
  EXPECT_TRUE(mesh.edge()->has_process());
  EXPECT_EQ(mesh.iface(), "Orvane");
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(base / "bin" / "n2n" / "pid.txt"); }));
  const auto pid = static_cast<pid_t>(std::stoi(testing::read_file(base / "bin" / "n2n" / "pid.txt")));

  mesh.down();
  // Going down must publish DOWN from UP and end the daemon process.
  expect_event(2, MeshState::DOWN, MeshState::UP, "", "");
  EXPECT_FALSE(mesh.edge()->has_process());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_exited(pid); }));
}

TEST_F(MeshOverEdgeManager, ADyingDaemonFailsTheRaiseWithItsLog) {
  // The 10 s window is long enough to see this daemon exit; the raise then fails with the
  // manager's log-based reason, and no process or peers remain.
  Mesh mesh(bus, manager("edge_five_lines.sh", 10s));
  ASSERT_TRUE(mesh.up(grant));
  expect_event(1, MeshState::FAILED, MeshState::RAISING, "",
               "n2n edge не запустился.\n\nЛог: line three | line four | line five");
  EXPECT_FALSE(mesh.edge()->has_process());
  EXPECT_TRUE(mesh.peers().empty());
}

}  // namespace
}  // namespace orvane
