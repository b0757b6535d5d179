/*
 * Tests how the quality module builds and reads system ping runs and how it pings room members
 * over the mesh. The pure helpers come first: argument lists only for plain IPv4 text, reply-time
 * parsing for Linux and Windows output, and code page 866 decoding. The module tests wire a real
 * Mesh and EventBus to fakes in QualityRig. FakePing serves scripted replies and can block every
 * run, and CountingScheduler is a manual clock that counts armed delays. Tests move time only
 * after waiting for the expected timer to be armed, since cycles run on other threads.
 */
#include "client/modules/quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/events.h"
#include "client/mesh/mesh.h"
#include "tests/support/event_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_edge.h"
#include "tests/support/fake_modules.h"
#include "tests/support/manual_scheduler.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;

// ---- the system ping: command and reply ----

TEST(PingCommand, OnlyPlainIpv4AddressesReachPing) {
  // The Linux form sends one probe with a one-second wait, and puts "--" before the address so it
  // is never taken as an option.
  const auto linux_ping = ping_command(PingStyle::LINUX, "100.64.0.7");
  ASSERT_TRUE(linux_ping);
  EXPECT_EQ(linux_ping->program, "ping");
  EXPECT_EQ(linux_ping->args, (std::vector<std::string>{"-c", "1", "-W", "1", "--", "100.64.0.7"}));
  const auto windows_ping = ping_command(PingStyle::WINDOWS, "100.64.0.7");
  ASSERT_TRUE(windows_ping);
  EXPECT_EQ(windows_ping->args, (std::vector<std::string>{"-n", "1", "-w", "800", "100.64.0.7"}));

  // Only four dot-separated decimal octets of 0 to 255 are allowed, with no leading zero, prefix
  // length, extra text or surrounding whitespace. For anything else ping_command returns empty and
  // no argument list is built at all.
  for (const char* crafted :
       {"-f", "-c1000", "100.64.0.7 -f", "100.64.0.7/16", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4",
        "1..2.3", "", "::1", "host.example", "1.2.3.4\n", " 1.2.3.4"}) {
    EXPECT_FALSE(ping_command(PingStyle::LINUX, crafted)) << crafted;
    EXPECT_FALSE(is_plain_ipv4(crafted)) << crafted;
  }
  for (const char* plain : {"0.0.0.0", "255.255.255.255", "100.64.0.10"}) {
    EXPECT_TRUE(is_plain_ipv4(plain)) << plain;
  }
}

TEST(PingResult, ReadsTheReplyTimeOfEveryKnownOutput) {
  struct Case {
    const char* name;
    PingStyle style;
    std::string out;
    int exit_code;
    std::optional<int> expected;
  };
  // "Ответ от 100.64.0.8: число байт=32 время<1мс TTL=128" and friends, in code page 866.
  const std::string ru_reply_lt1 =
      "\x8E\xE2\xA2\xA5\xE2 \xAE\xE2 100.64.0.8: \xE7\xA8\xE1\xAB\xAE \xA1\xA0\xA9\xE2=32 "
      "\xA2\xE0\xA5\xAC\xEF<1\xAC\xE1 TTL=128\r\n";
  const std::string ru_reply_12 =
      "\x8E\xE2\xA2\xA5\xE2 \xAE\xE2 100.64.0.8: \xA2\xE0\xA5\xAC\xEF=12\xAC\xE1 TTL=128";
  const std::string ru_upper = "\x82\x90\x85\x8C\x9F=7\xAC\xE1";  // ВРЕМЯ=7мс
  // Fractional times are cut (23.4 gives 23, 0.04 gives 0), and "<1" counts as 1. Matching ignores
  // case and allows a blank after "=". A non-zero exit gives nullopt. A successful run whose
  // output has no recognised word, or no number after it, still yields 0.
  const Case cases[] = {
      {"linux", PingStyle::LINUX,
       "PING 100.64.0.8 (100.64.0.8) 56(84) bytes of data.\n64 bytes from 100.64.0.8: icmp_seq=1 ttl=64 "
       "time=23.4 ms\n\n--- 100.64.0.8 ping statistics ---\n1 packets transmitted, 1 received, 0% packet "
       "loss, "
       "time 0ms\nrtt min/avg/max/mdev = 23.4/23.4/23.4/0.000 ms\n",
       0, 23},
      {"linux below a millisecond", PingStyle::LINUX,
       "64 bytes from 100.64.0.8: icmp_seq=1 ttl=64 time=0.04 ms\n", 0, 0},
      {"linux 12.7", PingStyle::LINUX, "icmp_seq=1 ttl=64 time=12.7 ms", 0, 12},
      {"linux no answer", PingStyle::LINUX, "1 packets transmitted, 0 received, 100% packet loss, time 0ms",
       1, std::nullopt},
      {"russian windows below 1 ms", PingStyle::WINDOWS, ru_reply_lt1, 0, 1},
      {"russian windows 12 ms", PingStyle::WINDOWS, ru_reply_12, 0, 12},
      {"russian windows upper case", PingStyle::WINDOWS, ru_upper, 0, 7},
      {"english windows", PingStyle::WINDOWS, "Reply from 100.64.0.8: bytes=32 time=5ms TTL=128", 0, 5},
      {"english windows below 1 ms", PingStyle::WINDOWS, "Reply from 100.64.0.8: bytes=32 time<1ms TTL=128",
       0, 1},
      {"blank after the sign", PingStyle::LINUX, "TIME= 9 ms", 0, 9},
      {"german windows: no known word", PingStyle::WINDOWS,
       "Antwort von 100.64.0.8: Bytes=32 Zeit=3ms TTL=128", 0, 0},
      {"a word without a number", PingStyle::LINUX, "time is up, time=abc", 0, 0},
      {"windows unreachable", PingStyle::WINDOWS, "Request timed out.", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Only started, exit_code and out are set here; timed_out keeps its default.
    CommandResult result;
    result.started = true;
    result.exit_code = c.exit_code;
    result.out = c.out;
    EXPECT_EQ(ping_result(c.style, result), c.expected) << c.name;
  }
  // A run that never started, or that timed out, yields nullopt even when its output contains a
  // time.
  CommandResult not_started;
  EXPECT_EQ(ping_result(PingStyle::LINUX, not_started), std::nullopt);
  CommandResult timed_out;
  timed_out.started = true;
  timed_out.timed_out = true;
  // This output would parse as 5 ms, so the nullopt below comes from timed_out alone.
  timed_out.out = "time=5";
  EXPECT_EQ(ping_result(PingStyle::LINUX, timed_out), std::nullopt);
}

TEST(PingResult, CodePage866DecodesCyrillicAndReplacesTheRest) {
  EXPECT_EQ(cp866_to_utf8("\x80\x9F\xA0\xAF\xE0\xEF\xF0\xF1 ok"), "АЯапряЁё ok");
  // A byte outside the decoded ranges becomes the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(cp866_to_utf8("\xB0"), "\xEF\xBF\xBD");
}

// ---- the module ----

// What `ping` answers per address, counting concurrent runs; may hold every run until released.
class FakePing final : public CommandRunner {
 public:
  // Every call is recorded by its last argument, the address. A call counts as running until it
  // returns, and blocks while hold_ is set. Addresses given to reply() get exit 0 with Linux-style
  // output; any other address gets exit 1 and no output.
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    EXPECT_EQ(program, "ping");
    EXPECT_EQ(timeout, 3000ms);
    const std::string address = args.back();
    calls_.push_back(address);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    // Wakes wait_running so a test sees the new count before the run blocks.
    changed_.notify_all();
    // The wait releases the mutex, so other probe threads can enter, be counted and block too;
    // max_running_ then records the true peak.
    changed_.wait(lock, [&] { return !hold_; });
    --running_;
    CommandResult result;
    result.started = true;
    const auto found = replies_.find(address);
    result.exit_code = found == replies_.end() ? 1 : 0;
    if (found != replies_.end()) {
      result.out =
          "64 bytes from " + address + ": icmp_seq=1 ttl=64 time=" + std::to_string(found->second) + " ms";
    }
    return result;
  }
  void reply(const std::string& address, int ms) {
    const std::lock_guard lock(mutex_);
    replies_[address] = ms;
  }
  void hold(bool hold) {
    {
      const std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    changed_.notify_all();
  }
  // Gives up after 10 s and returns false if fewer than n runs are in progress by then.
  bool wait_running(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] int max_running() const {
    const std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> replies_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  int running_ = 0;
  int max_running_ = 0;
};

// The manual clock, counting the delays armed on it (from any thread) so a test can wait
// until a cycle has scheduled its successor before it moves time.
class CountingScheduler final : public Scheduler {
 public:
  // The task is armed on the manual clock first; only then is the delay counted and waiters woken.
  // A test that sees the count can therefore advance time past a timer that already exists.
  TimerHandle call_later(std::chrono::milliseconds delay, Task task) override {
    TimerHandle handle = manual_.call_later(delay, std::move(task));
    {
      const std::lock_guard lock(mutex_);
      ++armed_[delay];
    }
    changed_.notify_all();
    return handle;
  }
  [[nodiscard]] Clock::time_point now() const override { return manual_.now(); }
  void advance(std::chrono::milliseconds step) { manual_.advance(step); }
  // Returns false if the count for this delay has not reached n within 10 s.
  bool wait_armed(std::chrono::milliseconds delay, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return armed_[delay] >= n; });
  }
  int armed(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    return armed_[delay];
  }

 private:
  testing::ManualScheduler manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::chrono::milliseconds, int> armed_;
};

std::string peer_ip(int i) {
  return "100.64.0." + std::to_string(10 + i);
}

// The members are built in declaration order, and quality is built from the ones above it. The
// recorders subscribe before any event is emitted, so they miss nothing.
struct QualityRig {
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::shared_ptr<testing::FakeEdge> edge = std::make_shared<testing::FakeEdge>();
  std::shared_ptr<Mesh> mesh = std::make_shared<Mesh>(bus, edge);
  std::shared_ptr<testing::FakeLink> link = std::make_shared<testing::FakeLink>();
  std::shared_ptr<testing::FakeRoomView> rooms = std::make_shared<testing::FakeRoomView>();
  std::shared_ptr<CountingScheduler> scheduler = std::make_shared<CountingScheduler>();
  std::shared_ptr<FakePing> ping = std::make_shared<FakePing>();
  EventRecorder<MeshChanged> meshes{*bus};
  EventRecorder<PeerPing> pings{*bus};
  EventRecorder<PeerPath> paths{*bus};
  Quality quality{bus, link, rooms, mesh, scheduler, QualityConfig{ping, PingStyle::LINUX}};
  int ups = 0;

  // r1 is the current room, so Presence frames for r1 are the ones the module takes.
  QualityRig() { rooms->set("r1"); }
  // Stops the module, then lets any held pings finish so the probe threads can drain. It checks
  // that the module goes idle before the mesh is brought down.
  ~QualityRig() {
    quality.stop();
    ping->hold(false);
    EXPECT_TRUE(quality.wait_idle(10s));
    mesh->down();
  }

  // The own record plus `peers` others with addresses 100.64.0.10, .11, ...
  void presence(int peers, const std::string& room = "r1") {
    std::vector<Member> members = {{"u-me", "100.64.0.7/16", 5}};
    for (int i = 0; i < peers; ++i) {
      members.push_back({"u" + std::to_string(i), peer_ip(i) + "/16", std::nullopt});
    }
    bus->emit(Presence(room, members, "u-me"));
  }
  void raise() {
    const std::size_t before = count_up();
    // The FIRST_DELAY count is taken before UP, so the wait below looks for exactly one new
    // arming.
    const int first = scheduler->armed(Quality::FIRST_DELAY);
    mesh->up(Grant{"c", "k", "100.64.0.7/16", "10.0.0.1:7654"});
    ASSERT_TRUE(testing::eventually([&] { return count_up() > before; }));
    // The recorder hears UP before the module does: wait for the module's first cycle to be
    // armed, or a test that advances the clock at once would move it past a timer not yet set.
    ASSERT_TRUE(scheduler->wait_armed(Quality::FIRST_DELAY, first + 1));
    ++ups;
  }
  std::size_t count_up() const {
    std::size_t n = 0;
    for (const auto& e : meshes.all()) {
      n += e->state == MeshState::UP ? 1 : 0;
    }
    return n;
  }
  // Runs the cycle that falls due after `delay` and waits until it has scheduled the next one.
  void run_cycle(std::chrono::milliseconds delay = Quality::PEER_PING) {
    // A cycle is over once it has armed its PEER_PING successor, so the count is noted before time
    // moves.
    const int before = scheduler->armed(Quality::PEER_PING);
    scheduler->advance(delay);
    ASSERT_TRUE(scheduler->wait_armed(Quality::PEER_PING, before + 1));
  }
};

TEST(Quality, AloneInARoomPingsNobodyAndKeepsTicking) {
  QualityRig rig;
  rig.presence(0);
  rig.raise();
  rig.edge->set_peers({{peer_ip(0), true}});
  // The first cycle falls due after FIRST_DELAY and each later one after PEER_PING; three cycles
  // arm three PEER_PING timers.
  for (int i = 0; i < 3; ++i) {
    rig.run_cycle(i == 0 ? Quality::FIRST_DELAY : Quality::PEER_PING);
  }
  EXPECT_EQ(rig.scheduler->armed(Quality::PEER_PING), 3);
  EXPECT_TRUE(rig.ping->calls().empty());
  EXPECT_EQ(rig.pings.size(), 0u);
  EXPECT_EQ(rig.paths.size(), 0u);
  // With nobody to ping, the edge is not even asked for its peers.
  EXPECT_EQ(rig.edge->peer_queries(), 0);
}

TEST(Quality, PingsEveryOtherMemberAndReportsEachPathOnceAndOnChange) {
  QualityRig rig;
  rig.ping->reply(peer_ip(0), 12);  // peer 1 does not answer
  // u1's address has no prefix length and is still pinged; u-noip has no address and is skipped.
  std::vector<Member> members = {{"u-me", "100.64.0.7/16", 5},
                                 {"u0", peer_ip(0) + "/16", std::nullopt},
                                 {"u1", peer_ip(1), std::nullopt},
                                 {"u-noip", "", std::nullopt}};
  rig.bus->emit(Presence("r1", members, "u-me"));
  rig.edge->set_peers({{peer_ip(0), true}, {peer_ip(1), false}, {"100.64.0.99", true}});
  rig.raise();
  rig.run_cycle(Quality::FIRST_DELAY);
  ASSERT_EQ(rig.pings.size(), 2u);
  std::map<std::string, std::optional<int>> seen;
  for (const auto& e : rig.pings.all()) {
    seen[e->uid] = e->ms;
  }
  // Every pinged member gets one PeerPing per cycle; u1 gets nullopt because FakePing has no reply
  // for it.
  EXPECT_EQ(seen, (std::map<std::string, std::optional<int>>{{"u0", 12}, {"u1", std::nullopt}}));
  auto calls = rig.ping->calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{peer_ip(0), peer_ip(1)}));  // never the own or an empty address
  EXPECT_EQ(rig.quality.paths(), (std::map<std::string, bool>{{"u0", true}, {"u1", false}}));
  EXPECT_EQ(rig.paths.size(), 2u);

  rig.run_cycle();
  rig.run_cycle();
  // Two members over three cycles give six PeerPing events.
  EXPECT_EQ(rig.pings.size(), 6u);
  EXPECT_EQ(rig.paths.size(), 2u);  // unchanged paths are not reported again

  rig.edge->set_peers({{peer_ip(0), true}, {peer_ip(1), true}});  // the relayed one punched through
  rig.run_cycle();
  ASSERT_EQ(rig.paths.size(), 3u);
  EXPECT_EQ(rig.paths.at(2)->uid, "u1");
  EXPECT_TRUE(rig.paths.at(2)->direct);
  EXPECT_EQ(rig.quality.pings().at("u0"), 12);
}

TEST(Quality, PathsAreReportedAgainAfterTheMeshWentDownAndUp) {
  QualityRig rig;
  rig.presence(1);
  rig.edge->set_peers({{peer_ip(0), false}});
  rig.raise();
  rig.run_cycle(Quality::FIRST_DELAY);
  ASSERT_EQ(rig.paths.size(), 1u);
  // Going down clears both tables at once.
  rig.mesh->down();
  EXPECT_TRUE(rig.quality.paths().empty());
  EXPECT_TRUE(rig.quality.pings().empty());
  rig.raise();
  rig.run_cycle(Quality::FIRST_DELAY);
  // The path is reported again after the new UP, even though it did not change.
  ASSERT_EQ(rig.paths.size(), 2u);
  EXPECT_EQ(rig.paths.at(1)->uid, "u0");
  EXPECT_FALSE(rig.paths.at(1)->direct);
}

TEST(Quality, AtMostEightPingsRunAtOnce) {
  QualityRig rig;
  for (int i = 0; i < 9; ++i) {
    rig.ping->reply(peer_ip(i), i);
  }
  rig.presence(9);
  rig.raise();
  // Holding every run keeps the first cycle's probes blocked so the concurrency limit can be seen.
  rig.ping->hold(true);
  rig.scheduler->advance(Quality::FIRST_DELAY);
  ASSERT_TRUE(rig.ping->wait_running(8));
  EXPECT_EQ(rig.ping->calls().size(), 8u);  // the ninth waits for a free probe thread
  const int armed = rig.scheduler->armed(Quality::PEER_PING);
  rig.ping->hold(false);
  // Once released, the ninth probe runs and the cycle ends by arming its successor.
  ASSERT_TRUE(rig.scheduler->wait_armed(Quality::PEER_PING, armed + 1));
  EXPECT_EQ(rig.ping->calls().size(), 9u);
  EXPECT_EQ(rig.pings.size(), 9u);
  EXPECT_EQ(rig.ping->max_running(), 8);
}

TEST(Quality, MeshDownMidCycleStopsPingingReportingAndPaths) {
  QualityRig rig;
  for (int i = 0; i < 9; ++i) {
    rig.ping->reply(peer_ip(i), 3);
  }
  rig.presence(9);
  rig.edge->set_peers({{peer_ip(0), true}});
  rig.raise();
  rig.run_cycle(Quality::FIRST_DELAY);  // one full cycle: pings and a path known
  ASSERT_EQ(rig.pings.size(), 9u);
  ASSERT_EQ(rig.paths.size(), 1u);
  const int queries = rig.edge->peer_queries();

  // The second cycle is held with eight probes in flight while the mesh goes down.
  rig.ping->hold(true);
  const int armed = rig.scheduler->armed(Quality::PEER_PING);
  rig.scheduler->advance(Quality::PEER_PING);
  ASSERT_TRUE(rig.ping->wait_running(8));
  rig.mesh->down();
  EXPECT_TRUE(rig.quality.pings().empty());
  EXPECT_TRUE(rig.quality.paths().empty());
  rig.ping->hold(false);
  ASSERT_TRUE(rig.scheduler->wait_armed(Quality::PEER_PING, armed + 1));  // the cycle has ended
  EXPECT_EQ(rig.pings.size(), 9u);               // nothing reported after the mesh went down
  // Nine calls come from the first cycle and eight from the second; its ninth probe was never
  // started.
  EXPECT_EQ(rig.ping->calls().size(), 9u + 8u);  // the ninth probe of the cycle never pinged
  EXPECT_EQ(rig.edge->peer_queries(), queries);  // paths not refreshed
  EXPECT_TRUE(rig.quality.pings().empty());
  EXPECT_TRUE(rig.quality.paths().empty());
  // Idle while down: a due tick arms nothing.
  rig.scheduler->advance(Quality::PEER_PING);
  EXPECT_EQ(rig.ping->calls().size(), 17u);
}

TEST(Quality, PresenceReplacesThePeerTableAndForgetsGoneMembers) {
  QualityRig rig;
  rig.presence(2);
  rig.edge->set_peers({{peer_ip(0), true}, {peer_ip(1), true}});
  rig.raise();
  rig.run_cycle(Quality::FIRST_DELAY);
  ASSERT_EQ(rig.quality.paths().size(), 2u);
  rig.presence(5, "r2");  // another room: ignored
  rig.rooms->set(std::nullopt);
  rig.presence(5);  // outside a room: ignored
  rig.rooms->set("r1");
  rig.presence(1);  // u1 left
  // A Presence for the current room trims paths and pings right away, without waiting for a cycle.
  EXPECT_EQ(rig.quality.paths(), (std::map<std::string, bool>{{"u0", true}}));
  EXPECT_EQ(rig.quality.pings().count("u1"), 0u);
  const std::size_t before = rig.ping->calls().size();
  rig.run_cycle();
  // The next cycle pings only the one remaining member.
  EXPECT_EQ(rig.ping->calls().size(), before + 1);
  EXPECT_EQ(rig.ping->calls().back(), peer_ip(0));
}

TEST(Quality, StopIsFinal) {
  QualityRig rig;
  rig.presence(1);
  rig.raise();
  rig.quality.stop();
  // The timer armed before stop falls due here but starts no cycle.
  rig.scheduler->advance(Quality::FIRST_DELAY);
  rig.mesh->up(Grant{"c", "k2", "100.64.0.7/16", "10.0.0.1:7654"});
  ASSERT_TRUE(rig.meshes.wait_for(4));
  // The UP after stop arms no new FIRST_DELAY timer, so this advance runs nothing either.
  rig.scheduler->advance(Quality::FIRST_DELAY);
  EXPECT_TRUE(rig.ping->calls().empty());
  EXPECT_EQ(rig.scheduler->armed(Quality::FIRST_DELAY), 1);  // only the one before stop
}

}  // namespace
}  // namespace orvane
