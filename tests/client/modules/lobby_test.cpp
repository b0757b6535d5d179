/*
 * Drives Lobby against a scripted WebSocket test server and a scripted registration server, on a
 * manual clock. Time moves only when a test calls advance(), so reconnect delays, the auth
 * time-out and the round-trip tick can be checked to the millisecond. Rig bundles one lobby with
 * its bus, clock, data directory and recorders for each event type. Because the lobby arms timers
 * from its own threads, tests first wait until ObservedScheduler has recorded a delay and only
 * then advance the clock. AuthPlan scripts how the server answers "auth" on each successive
 * connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/events.h"
#include "client/core/version.h"
#include "client/modules/lobby.h"
#include "client/modules/modules.h"
#include "client/modules/protocol.h"
#include "tests/client/modules/ws_test_server.h"
#include "tests/support/event_recorder.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_edge.h"
#include "tests/support/manual_scheduler.h"
#include "tests/support/raw_http_test_server.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::RawHttpTestServer;
using testing::WsTestServer;
using Peer = WsTestServer::Peer;
using json = nlohmann::json;

// These must equal the delays the lobby arms for its round-trip tick and auth time-out, because
// ObservedScheduler counts any other delay as a reconnect.
constexpr auto RTT_DELAY = 15000ms;
constexpr auto AUTH_DELAY = 20000ms;

// The manual clock, plus a record of every delay armed on it (after it is armed), so a test
// can wait until a background thread has scheduled something before moving time.
class ObservedScheduler final : public Scheduler {
 public:
  // The delay is recorded only after the timer exists in manual_, so a thread that sees it in
  // delays_ can advance the clock and be sure the timer fires.
  TimerHandle call_later(std::chrono::milliseconds delay, Task task) override {
    TimerHandle handle = manual_.call_later(delay, std::move(task));
    {
      const std::lock_guard lock(mutex_);
      delays_.push_back(delay);
    }
    // Wakes every waiter so each can recheck its own condition, whether a reconnect or a delay
    // count.
    changed_.notify_all();
    return handle;
  }
  [[nodiscard]] Clock::time_point now() const override { return manual_.now(); }
  void advance(std::chrono::milliseconds step) { manual_.advance(step); }

  // Delays other than the auth time-out and the round-trip tick: the reconnects.
  [[nodiscard]] std::vector<std::chrono::milliseconds> reconnects() const {
    const std::lock_guard lock(mutex_);
    return reconnects_locked();
  }
  [[nodiscard]] std::size_t rtt_ticks() const { return count(RTT_DELAY); }
  [[nodiscard]] std::size_t count(std::chrono::milliseconds delay) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(delays_.begin(), delays_.end(), delay));
  }
  bool wait_reconnects(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reconnects_locked().size() >= n; });
  }
  bool wait_count(std::chrono::milliseconds delay, std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(delays_.begin(), delays_.end(), delay)) >= n;
    });
  }

 private:
  // Callers must already hold mutex_; the two public wrappers take it before calling.
  std::vector<std::chrono::milliseconds> reconnects_locked() const {
    std::vector<std::chrono::milliseconds> result;
    for (auto d : delays_) {
      // For example, recorded delays of 20000, 3000, 15000 and 6000 yield the reconnects 3000 and
      // 6000.
      if (d != RTT_DELAY && d != AUTH_DELAY) {
        result.push_back(d);
      }
    }
    return result;
  }

  // Holds the actual clock and timers. This class only adds the record and the ability to wait on
  // it.
  testing::ManualScheduler manual_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> delays_;
};

// What the test server does when a client authenticates, by connection number; the last
// entry applies to every later connection.
using AuthPlan = std::vector<std::function<void(Peer&, const json&)>>;

void answer_ok(Peer& peer, const json&) {
  peer.send_json(protocol::auth_ok("u-1", "203.0.113.5"));
}
void stay_silent(Peer&, const json&) {}
// Returns a plan entry that closes the connection with the given code without answering.
std::function<void(Peer&, const json&)> close_with(int code) {
  return [code](Peer& peer, const json&) { peer.close(code); };
}
// Sends auth_ok first and then closes, so the lobby sees a successful authentication before the
// close.
std::function<void(Peer&, const json&)> ok_then_close(int code) {
  return [code](Peer& peer, const json& frame) {
    answer_ok(peer, frame);
    peer.close(code);
  };
}

// Only "auth" frames trigger the plan. The connection index is clamped to the last entry, so with
// five entries connection 7 uses entry 4.
WsTestServer::OnText on_auth(AuthPlan plan) {
  return [plan = std::move(plan)](Peer& peer, const json& frame) {
    if (protocol::frame_type(frame) == "auth") {
      plan[std::min<std::size_t>(static_cast<std::size_t>(peer.index()), plan.size() - 1)](peer, frame);
    }
  };
}

// Request n returns the pair u-n and secret-token-n, so a token seen in an "auth" frame tells
// which registration produced it.
RawHttpTestServer::Script numbered_pairs() {
  return [](int n) {
    return RawHttpTestServer::pair("u-" + std::to_string(n), "secret-token-" + std::to_string(n));
  };
}

EnvLookup endpoint_env(const std::string& host) {
  return [host](const std::string& name) -> std::optional<std::string> {
    return name == "ORVANE_ENDPOINT" ? std::optional<std::string>(host) : std::nullopt;
  };
}

// One lobby with its bus, clock, data directory and event recorders.
struct Rig {
  Rig() = default;
  // Stops the lobby if one was made and waits for its threads, so none of them outlives the bus,
  // clock or directory below.
  ~Rig() {
    if (lobby_) {
      lobby_->stop();
      EXPECT_TRUE(lobby_->wait_idle(10s));
    }
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Each call replaces the identity and lobby. The identity registers against register_base
  // directly, while the lobby connects to ws_host through ORVANE_ENDPOINT.
  Lobby& make_lobby(const std::string& ws_host, const std::string& register_base,
                    std::chrono::milliseconds open_timeout = WebSocketTransport::OPEN_TIMEOUT,
                    std::chrono::milliseconds pong_timeout = WebSocketTransport::PONG_TIMEOUT) {
    auto endpoints = std::make_shared<const Endpoints>(endpoint_env(ws_host), "https://unused.invalid");
    identity_ = std::make_shared<Identity>(register_base, nullptr, dir_);
    lobby_ = std::make_shared<Lobby>(bus_, scheduler_, endpoints, identity_, open_timeout, pong_timeout);
    return *lobby_;
  }
  // Stops the lobby and lets its threads end while the servers are still up.
  void finish() {
    lobby_->stop();
    EXPECT_TRUE(lobby_->wait_idle(10s));
  }
  std::size_t count_state(LinkState state) const {
    std::size_t n = 0;
    for (const auto& e : links_.all()) {
      n += e->state == state ? 1 : 0;
    }
    return n;
  }
  // Polls up to 1000 times, each time waiting up to 10 ms for one more LinkChanged, which bounds
  // the wait at about 10 s.
  bool wait_state_count(LinkState state, std::size_t n) const {
    for (int i = 0; i < 1000 && count_state(state) < n; ++i) {
      links_.wait_for(links_.size() + 1, 10ms);
    }
    return count_state(state) >= n;
  }
  std::vector<std::string> auth_tokens(const WsTestServer& server) const {
    std::vector<std::string> tokens;
    for (const auto& m : server.received()) {
      if (protocol::frame_type(m.frame) == "auth") {
        tokens.push_back(m.frame.value("token", ""));
      }
    }
    return tokens;
  }
  // Moves the clock to one millisecond before `delay` (nothing opens) and then onto it.
  void expect_reconnect_after(std::chrono::milliseconds delay, const WsTestServer* server) {
    const std::size_t before = count_state(LinkState::CONNECTING);
    scheduler_->advance(delay - 1ms);
    EXPECT_EQ(count_state(LinkState::CONNECTING), before) << "opened before " << delay.count() << " ms";
    scheduler_->advance(1ms);
    EXPECT_EQ(count_state(LinkState::CONNECTING), before + 1)
        << "not opened after " << delay.count() << " ms";
    if (server != nullptr) {
      EXPECT_TRUE(server->wait_connections(static_cast<int>(before) + 1));
    }
  }

  // Declared first so it is destroyed after everything that may still write into it.
  testing::TempDir temp_{"orvane-lobby"};  // outlives every member that writes into it
  std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::shared_ptr<ObservedScheduler> scheduler_ = std::make_shared<ObservedScheduler>();
  EventRecorder<LinkChanged> links_{*bus_};
  EventRecorder<Authenticated> auths_{*bus_};
  EventRecorder<Frame> frames_{*bus_};
  EventRecorder<Notice> notices_{*bus_};
  EventRecorder<Error> errors_{*bus_};
  EventRecorder<Rtt> rtts_{*bus_};
  std::shared_ptr<Identity> identity_;
  std::shared_ptr<Lobby> lobby_;
};

// Gives each TEST_F its own Rig; LobbyCases tests build one Rig per table case instead.
class LobbyTest : public ::testing::Test, public Rig {};

TEST(LobbyCases, ConnectsAuthenticatesAndRepublishesFramesWithoutPrintingTheToken) {
  struct Case {
    const char* name;
    json auth_ok;
    std::string ip;
  };
  // An auth_ok without ip yields an empty ip in both the event and real_ip().
  const Case cases[] = {
      {"with ip", protocol::auth_ok("u-7", "203.0.113.5"), "203.0.113.5"},
      {"without ip", json{{"type", "auth_ok"}, {"uid", "u-7"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    RawHttpTestServer registry(numbered_pairs());
    WsTestServer server({}, [&](Peer& peer, const json& frame) {
      if (protocol::frame_type(frame) == "auth") {
        peer.send_json(c.auth_ok);
        peer.send_json({{"type", "presence"}, {"room_id", "r1"}});
        peer.send_json({{"type", "mystery"}, {"x", 1}});
      }
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Lobby& lobby = rig.make_lobby(server.host(), registry.base());
    EXPECT_EQ(lobby.state(), LinkState::OFFLINE);
    lobby.start();
    // If the second start() did anything, it would add link events or a second connection, and the
    // counts below would fail.
    lobby.start();  // a second start while running changes nothing
    ASSERT_TRUE(rig.frames_.wait_for(2));
    ASSERT_TRUE(rig.rtts_.wait_for(1));
    ASSERT_TRUE(server.wait_type("rtt", 1));

    const auto links = rig.links_.all();
    // Only CONNECTING, AUTHENTICATING and ONLINE are expected, which also shows the second start()
    // added nothing.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0]->state, LinkState::CONNECTING);
    EXPECT_EQ(links[0]->prev, LinkState::OFFLINE);
    EXPECT_EQ(links[0]->detail, server.url());
    EXPECT_EQ(links[1]->state, LinkState::AUTHENTICATING);
    EXPECT_EQ(links[2]->state, LinkState::ONLINE);
    EXPECT_EQ(links[2]->prev, LinkState::AUTHENTICATING);

    ASSERT_EQ(rig.auths_.size(), 1u);
    EXPECT_EQ(rig.auths_.at(0)->uid, "u-7");
    EXPECT_EQ(rig.auths_.at(0)->ip, c.ip);
    EXPECT_EQ(lobby.uid(), "u-7");
    EXPECT_EQ(lobby.real_ip(), c.ip);
    EXPECT_TRUE(lobby.online());

    // "auth_ok" is consumed; everything else is republished as received, in order.
    ASSERT_EQ(rig.frames_.size(), 2u);
    EXPECT_EQ(rig.frames_.at(0)->frame, json({{"type", "presence"}, {"room_id", "r1"}}));
    EXPECT_EQ(rig.frames_.at(1)->frame, json({{"type", "mystery"}, {"x", 1}}));

    const auto received = server.received();
    ASSERT_FALSE(received.empty());
    // The first frame the lobby sends is auth, carrying the token of registration 0 and the app
    // version.
    EXPECT_EQ(received[0].frame,
              json({{"type", "auth"}, {"token", "secret-token-0"}, {"app_version", APP_VERSION}}));
    EXPECT_EQ(registry.count(), 1);
    EXPECT_EQ(server.connections(), 1);

    // The first round trip right after "auth_ok", reported to the server and on the bus.
    EXPECT_EQ(server.count_type("rtt"), 1u);
    const int ms = rig.rtts_.at(0)->ms;
    EXPECT_EQ(lobby.rtt_ms(), ms);
    for (const auto& m : server.received()) {
      if (protocol::frame_type(m.frame) == "rtt") {
        EXPECT_EQ(m.frame, json({{"type", "rtt"}, {"ms", ms}}));
      }
    }

    EXPECT_TRUE(lobby.send(protocol::create_room()));
    EXPECT_TRUE(server.wait_type("create_room", 1));

    rig.finish();
    // After stop() the lobby is STOPPED and send() returns false.
    EXPECT_EQ(rig.links_.all().back()->state, LinkState::STOPPED);
    EXPECT_EQ(rig.links_.all().back()->prev, LinkState::ONLINE);
    EXPECT_FALSE(lobby.send(protocol::create_room()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("secret-token"), std::string::npos);
    EXPECT_EQ(err.find("secret-token"), std::string::npos);
  }
}

// The plan gives five connections. Connection 0 is closed with the bad-frame code, giving a 3 s
// delay, and connection 1 with the rate code, giving 6 s. Connection 2 gets auth_ok and then a
// close, and the auth_ok resets the next delay to 3 s. Connection 3 is closed again, giving 6 s,
// and connection 4 gets no answer, so no fifth delay is armed.
TEST_F(LobbyTest, ReconnectDelaysGrowAndAnAuthOkResetsThem) {
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server(
      {}, on_auth({close_with(protocol::WS_BAD_FRAME), close_with(protocol::WS_RATE),
                   ok_then_close(protocol::WS_BAD_FRAME), close_with(protocol::WS_BAD_FRAME), stay_silent}));
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  const std::vector<std::chrono::milliseconds> expected = {3000ms, 6000ms, 3000ms, 6000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Waits for the lobby's thread to arm the delay before moving the clock; otherwise advancing
    // could happen before the timer exists.
    ASSERT_TRUE(scheduler_->wait_reconnects(i + 1)) << "attempt " << i;
    EXPECT_EQ(lobby.state(), LinkState::OFFLINE);
    expect_reconnect_after(expected[i], &server);
  }
  EXPECT_EQ(scheduler_->reconnects(), expected);
  std::vector<std::string> details;
  for (const auto& e : links_.all()) {
    if (e->state == LinkState::OFFLINE) {
      details.push_back(e->detail);
    }
  }
  // Each OFFLINE detail carries the close code of the connection that ended.
  EXPECT_EQ(details, (std::vector<std::string>{"код 4400", "код 4429", "код 4400", "код 4400"}));
  EXPECT_EQ(errors_.size(), 0u);
  finish();
}

TEST_F(LobbyTest, UnreachableServerIsRetriedAfterThreeSixAndTwelveSeconds) {
  RawHttpTestServer registry(numbered_pairs());
  testing::RefusingPort refusing;
  Lobby& lobby = make_lobby("http://127.0.0.1:" + std::to_string(refusing.port()), registry.base());
  lobby.start();
  // The backoff doubles from 3 s and is capped at 30 s, so 48 s becomes 30 s.
  const std::vector<std::chrono::milliseconds> expected = {3000ms,  6000ms,  12000ms,
                                                           24000ms, 30000ms, 30000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(scheduler_->wait_reconnects(i + 1)) << "attempt " << i;
    expect_reconnect_after(expected[i], nullptr);
  }
  // One OFFLINE for the first failed attempt plus one for each of the six retries makes seven.
  ASSERT_TRUE(wait_state_count(LinkState::OFFLINE, expected.size() + 1));
  for (const auto& e : links_.all()) {
    if (e->state == LinkState::OFFLINE) {
      // A connection that never opens is reported with the abnormal-closure code.
      EXPECT_EQ(e->detail, "код 1006");
    }
  }
  EXPECT_EQ(registry.count(), 0);  // never connected, so never asked for a token
  EXPECT_EQ(errors_.size() + notices_.size(), 0u);
  finish();
}

// Registration fails before any WebSocket frame is sent, and the lobby treats this like a dropped
// connection: OFFLINE straight from CONNECTING, with code 1006, then a normal reconnect.
TEST_F(LobbyTest, FailedRegistrationWhileConnectingIsAnAbnormalClosure) {
  RawHttpTestServer registry([](int) { return RawHttpTestServer::Reply{500, "{}"}; });
  WsTestServer server;
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  ASSERT_TRUE(scheduler_->wait_reconnects(1));
  expect_reconnect_after(3000ms, &server);
  ASSERT_TRUE(scheduler_->wait_reconnects(2));
  const auto links = links_.all();
  ASSERT_GE(links.size(), 2u);
  EXPECT_EQ(links[1]->state, LinkState::OFFLINE);
  EXPECT_EQ(links[1]->prev, LinkState::CONNECTING);
  EXPECT_EQ(links[1]->detail, "код 1006");
  // Two requests: one for the first attempt and one for the retry, since no token was ever
  // obtained.
  EXPECT_EQ(registry.count(), 2);
  EXPECT_TRUE(server.received().empty());  // no "auth" without a token
  EXPECT_EQ(errors_.size() + notices_.size(), 0u);
  finish();
}

TEST(LobbyCases, ReplacedOrBannedStopsForGoodWithOneError) {
  struct Case {
    int code;
    const char* error;
    const char* detail;
  };
  const Case cases[] = {
      {protocol::WS_REPLACED, "replaced",
       "Сессия открыта в другом окне или на другом устройстве — этот экземпляр отключён."},
      {protocol::WS_DEVICE_BANNED, "banned_device", "Устройство заблокировано на сервере."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Rig rig;
    RawHttpTestServer registry(numbered_pairs());
    WsTestServer server({}, on_auth({answer_ok}));
    Lobby& lobby = rig.make_lobby(server.host(), registry.base());
    lobby.start();
    ASSERT_TRUE(rig.auths_.wait_for(1));
    // The server closes the already authenticated connection with a stop code.
    server.with_peer(0, [&](Peer& peer) { peer.close(c.code); });
    ASSERT_TRUE(rig.errors_.wait_for(1));
    ASSERT_TRUE(rig.wait_state_count(LinkState::STOPPED, 1));
    EXPECT_TRUE(lobby.wait_idle(10s));
    // After a stop code, neither start() nor 120 s on the clock opens another connection.
    lobby.start();
    rig.scheduler_->advance(120s);
    EXPECT_EQ(lobby.state(), LinkState::STOPPED);
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(rig.errors_.size(), 1u);
    EXPECT_EQ(rig.errors_.at(0)->code, c.error);
    EXPECT_EQ(rig.errors_.at(0)->detail, c.detail);
    const auto links = rig.links_.all();
    EXPECT_EQ(rig.count_state(LinkState::STOPPED), 1u);
    EXPECT_EQ(links.back()->state, LinkState::STOPPED);
    EXPECT_EQ(links.back()->prev, LinkState::ONLINE);
    // No OFFLINE is published: the link goes straight from ONLINE to STOPPED.
    EXPECT_EQ(rig.count_state(LinkState::OFFLINE), 0u);
  }
}

// Codes outside the stop set, the normal closure among them, lead to a reconnect and nothing else.
TEST(LobbyCases, NormalOrUnknownCloseReconnectsWithTheBackoff) {
  for (const int code : {1000, 4123}) {
    SCOPED_TRACE(code);
    Rig rig;
    RawHttpTestServer registry(numbered_pairs());
    WsTestServer server({}, on_auth({answer_ok}));
    Lobby& lobby = rig.make_lobby(server.host(), registry.base());
    lobby.start();
    ASSERT_TRUE(rig.auths_.wait_for(1));
    server.with_peer(0, [&](Peer& peer) { peer.close(code); });
    ASSERT_TRUE(rig.scheduler_->wait_reconnects(1));
    EXPECT_EQ(lobby.state(), LinkState::OFFLINE);
    const auto last = rig.links_.all().back();
    EXPECT_EQ(last->state, LinkState::OFFLINE);
    EXPECT_EQ(last->prev, LinkState::ONLINE);
    EXPECT_EQ(last->detail, "код " + std::to_string(code));
    rig.expect_reconnect_after(3000ms, &server);
    ASSERT_TRUE(rig.auths_.wait_for(2));
    // Only one reconnect delay is armed, and it is the first 3 s step.
    EXPECT_EQ(rig.scheduler_->reconnects(), std::vector<std::chrono::milliseconds>{3000ms});
    EXPECT_EQ(rig.errors_.size() + rig.notices_.size(), 0u);
    EXPECT_EQ(rig.count_state(LinkState::STOPPED), 0u);
    rig.finish();
  }
}

// A server that stops answering pings (a half-open connection) is dropped after two round
// trips in a row without a pong, and the lobby reconnects; an answered round trip in between
// starts the count again.
TEST_F(LobbyTest, TwoMissedPongsInARowCountAsALostConnection) {
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server({}, on_auth({answer_ok}));
  // A 100 ms pong time-out makes a missed pong show up quickly in real time while the clock is
  // frozen.
  Lobby& lobby = make_lobby(server.host(), registry.base(), WebSocketTransport::OPEN_TIMEOUT, 100ms);
  lobby.start();
  ASSERT_TRUE(rtts_.wait_for(1));  // the first round trip, right after "auth_ok"
  EXPECT_EQ(lobby.missed_pongs(), 0);

  server.freeze();
  // Advancing by RTT_DELAY fires the tick. Its ping goes unanswered while the server is frozen, so
  // the count rises to 1 once the 100 ms pass.
  scheduler_->advance(RTT_DELAY);
  ASSERT_TRUE(testing::eventually([&] { return lobby.missed_pongs() == 1; }));
  EXPECT_EQ(lobby.state(), LinkState::ONLINE);  // one miss is not enough
  server.thaw();
  scheduler_->advance(RTT_DELAY);
  ASSERT_TRUE(rtts_.wait_for(2));  // answered: the count starts again
  EXPECT_EQ(lobby.missed_pongs(), 0);

  server.freeze();
  scheduler_->advance(RTT_DELAY);
  ASSERT_TRUE(testing::eventually([&] { return lobby.missed_pongs() == 1; }));
  EXPECT_EQ(lobby.state(), LinkState::ONLINE);
  // A second miss in a row makes the lobby drop the connection and publish OFFLINE with the
  // abnormal-closure code.
  scheduler_->advance(RTT_DELAY);
  ASSERT_TRUE(scheduler_->wait_reconnects(1));
  EXPECT_EQ(lobby.state(), LinkState::OFFLINE);
  const auto last = links_.all().back();
  EXPECT_EQ(last->state, LinkState::OFFLINE);
  EXPECT_EQ(last->prev, LinkState::ONLINE);
  EXPECT_EQ(last->detail, "код 1006");
  EXPECT_EQ(count_state(LinkState::OFFLINE), 1u);
  EXPECT_EQ(errors_.size() + notices_.size(), 0u);

  server.thaw();
  expect_reconnect_after(3000ms, &server);
  ASSERT_TRUE(auths_.wait_for(2));
  EXPECT_EQ(lobby.missed_pongs(), 0);
  EXPECT_EQ(count_state(LinkState::OFFLINE), 1u);  // the dropped connection reported nothing more
  finish();
}

// Connections 0 and 1 reject the token, connection 2 answers auth_ok and then rejects, and
// connection 3 accepts. Only the first rejection after each auth_ok leads to a new registration,
// so tokens go 0, 1, 1, 2. The registry is asked three times, and two notices report the
// re-registrations.
TEST_F(LobbyTest, RejectedTokenRegistersOnceUntilTheNextAuthOk) {
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server({}, on_auth({close_with(protocol::WS_AUTH_REJECT), close_with(protocol::WS_AUTH_REJECT),
                                   ok_then_close(protocol::WS_AUTH_REJECT), answer_ok}));
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  // The third delay is 3 s again because connection 2's auth_ok reset the backoff.
  const std::vector<std::chrono::milliseconds> delays = {3000ms, 6000ms, 3000ms};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(scheduler_->wait_reconnects(i + 1));
    expect_reconnect_after(delays[i], &server);
  }
  ASSERT_TRUE(auths_.wait_for(2));
  // First token, a new one after the first 4401, none after the second, one after the third
  // (an "auth_ok" came in between).
  EXPECT_EQ(auth_tokens(server), (std::vector<std::string>{"secret-token-0", "secret-token-1",
                                                           "secret-token-1", "secret-token-2"}));
  EXPECT_EQ(registry.count(), 3);
  ASSERT_EQ(notices_.size(), 2u);
  for (const auto& n : notices_.all()) {
    EXPECT_EQ(n->text, "токен устарел — перерегистрировались");
  }
  EXPECT_EQ(errors_.size(), 0u);
  finish();
}

// The first registration succeeds and every later one fails. After the rejection the lobby reports
// a register error, without the token in its detail, and retries with the old token, which the
// second connection accepts.
TEST_F(LobbyTest, FailedReRegistrationIsReportedAndTheLobbyKeepsTrying) {
  RawHttpTestServer registry([](int n) {
    return n == 0 ? RawHttpTestServer::pair("u-0", "secret-token-0") : RawHttpTestServer::Reply{500, "{}"};
  });
  WsTestServer server({}, on_auth({close_with(protocol::WS_AUTH_REJECT), answer_ok}));
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  ASSERT_TRUE(scheduler_->wait_reconnects(1));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_.at(0)->code, "register");
  EXPECT_NE(errors_.at(0)->detail.find("HTTP 500"), std::string::npos);
  EXPECT_EQ(errors_.at(0)->detail.find("secret-token"), std::string::npos);
  EXPECT_EQ(notices_.size(), 0u);
  expect_reconnect_after(3000ms, &server);
  ASSERT_TRUE(auths_.wait_for(1));
  EXPECT_EQ(auth_tokens(server), (std::vector<std::string>{"secret-token-0", "secret-token-0"}));
  finish();
}

// Each of three connections gets auth_ok and sends one rtt at once. The first two are then closed
// with the bad-frame code and replaced after 3 s.
TEST_F(LobbyTest, OneRoundTripPerIntervalAfterSeveralReconnects) {
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server({}, on_auth({answer_ok}));
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  constexpr int CONNECTIONS = 3;
  for (int i = 0; i < CONNECTIONS; ++i) {
    ASSERT_TRUE(auths_.wait_for(static_cast<std::size_t>(i) + 1));
    ASSERT_TRUE(server.wait_type("rtt", static_cast<std::size_t>(i) + 1));  // at once after "auth_ok"
    if (i + 1 < CONNECTIONS) {
      server.with_peer(i, [](Peer& peer) { peer.close(protocol::WS_BAD_FRAME); });
      ASSERT_TRUE(scheduler_->wait_reconnects(static_cast<std::size_t>(i) + 1));
      expect_reconnect_after(3000ms, &server);
    }
  }
  // Every tick that goes on arms the next one, so the armed ticks count the measurements.
  EXPECT_EQ(scheduler_->rtt_ticks(), static_cast<std::size_t>(CONNECTIONS));
  for (int interval = 1; interval <= 3; ++interval) {
    scheduler_->advance(RTT_DELAY);  // the chains of the closed connections fall due too
    // All three armed ticks fire, but only the open connection's tick arms a new one, so the count
    // rises by exactly one per interval.
    EXPECT_EQ(scheduler_->rtt_ticks(), static_cast<std::size_t>(CONNECTIONS + interval));
    ASSERT_TRUE(server.wait_type("rtt", static_cast<std::size_t>(CONNECTIONS + interval)));
  }
  ASSERT_TRUE(rtts_.wait_for(static_cast<std::size_t>(CONNECTIONS + 3)));
  finish();
  std::map<int, int> per_connection;
  for (const auto& m : server.received()) {
    if (protocol::frame_type(m.frame) == "rtt") {
      ++per_connection[m.peer];
    }
  }
  // Connections 0 and 1 sent only their first rtt. Connection 2 sent its first plus one per
  // interval, so 1 + 3 = 4.
  EXPECT_EQ(per_connection, (std::map<int, int>{{0, 1}, {1, 1}, {2, 4}}));
  EXPECT_EQ(rtts_.size(), static_cast<std::size_t>(CONNECTIONS + 3));
}

TEST_F(LobbyTest, SilenceAfterAuthLeadsToANoticeAndAReconnect) {
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server({}, on_auth({stay_silent}));
  Lobby& lobby = make_lobby(server.host(), registry.base());
  lobby.start();
  // The server never answers auth, so the lobby's only armed delay is the auth time-out; waiting
  // for it avoids advancing too early.
  ASSERT_TRUE(scheduler_->wait_count(AUTH_DELAY, 1));
  EXPECT_EQ(lobby.state(), LinkState::AUTHENTICATING);
  // One millisecond short of the time-out nothing happens; the notice and OFFLINE come exactly at
  // AUTH_DELAY.
  scheduler_->advance(AUTH_DELAY - 1ms);
  EXPECT_EQ(notices_.size(), 0u);
  scheduler_->advance(1ms);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_.at(0)->text, "сервер молчит на auth — переподключаемся");
  const auto last = links_.all().back();
  EXPECT_EQ(last->state, LinkState::OFFLINE);
  EXPECT_EQ(last->prev, LinkState::AUTHENTICATING);
  EXPECT_EQ(last->detail, "код 1006");
  EXPECT_TRUE(server.wait_disconnections(1));
  ASSERT_TRUE(scheduler_->wait_reconnects(1));
  expect_reconnect_after(3000ms, &server);
  // The reconnected session is waiting on its own auth time-out again.
  ASSERT_TRUE(scheduler_->wait_count(AUTH_DELAY, 2));
  EXPECT_EQ(count_state(LinkState::OFFLINE), 1u);  // the closed connection reported nothing more
  finish();
}

TEST_F(LobbyTest, StopCancelsThePendingReconnectForGood) {
  RawHttpTestServer registry(numbered_pairs());
  testing::RefusingPort refusing;
  Lobby& lobby = make_lobby("http://127.0.0.1:" + std::to_string(refusing.port()), registry.base());
  lobby.start();
  ASSERT_TRUE(scheduler_->wait_reconnects(1));
  // stop() while a reconnect is pending publishes STOPPED coming from OFFLINE.
  lobby.stop();
  EXPECT_EQ(links_.all().back()->state, LinkState::STOPPED);
  EXPECT_EQ(links_.all().back()->prev, LinkState::OFFLINE);
  // After stop(), start() stays inert: 300 s on the clock fires no pending or new reconnect, so
  // only the first CONNECTING exists.
  lobby.start();
  scheduler_->advance(300s);
  EXPECT_EQ(count_state(LinkState::CONNECTING), 1u);
  EXPECT_EQ(lobby.state(), LinkState::STOPPED);
  // A second stop() publishes no further STOPPED.
  lobby.stop();
  EXPECT_EQ(count_state(LinkState::STOPPED), 1u);
}

// Builds the lobby through the module registry. The endpoints and identity are supplied as named
// options, and the app's shared scheduler is the test clock.
TEST_F(LobbyTest, ComesUpAsTheLobbyModuleWithItsOptions) {
  EXPECT_EQ(available_modules(), (std::vector<std::string>{"lobby", "rooms", "quality"}));
  RawHttpTestServer registry(numbered_pairs());
  WsTestServer server({}, on_auth({answer_ok}));
  AppConfig config;
  config.modules = std::vector<std::string>{"lobby"};
  config.edge = std::make_shared<testing::FakeEdge>();
  config.scheduler = scheduler_;
  // With this option the lobby resolves its WebSocket URL to the test server rather than the
  // fallback, as ws_url() confirms below.
  config.options["endpoints"] = Endpoints(endpoint_env(server.host()), "https://unused.invalid");
  config.options["identity"] = std::make_shared<Identity>(registry.base(), nullptr, dir_);
  App app = build_app(std::move(config));
  EXPECT_EQ(app.names(), std::vector<std::string>{"lobby"});
  auto lobby = app.module_as<Lobby>("lobby");
  ASSERT_NE(lobby, nullptr);
  EXPECT_EQ(lobby->endpoints().ws_url(), server.url());
  EventRecorder<Authenticated> auths(*app.bus);
  app.start();
  ASSERT_TRUE(auths.wait_for(1));
  EXPECT_TRUE(lobby->online());
  // Stopping the app stops the lobby, and exactly one registration was made across the whole run.
  app.stop();
  EXPECT_EQ(lobby->state(), LinkState::STOPPED);
  EXPECT_TRUE(lobby->wait_idle(10s));
  EXPECT_EQ(registry.count(), 1);
}

}  // namespace
}  // namespace orvane
