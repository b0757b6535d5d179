/*
 * Tests WebSocketTransport against a local test WebSocket server by checking what reaches its
 * three callbacks (connected, frame, closed with a code), in what order and on which named thread.
 * A shared Journal records each report with the calling thread's name and lets a test wait for a
 * count with a time-out. settle() waits for the transport's background threads to end before
 * servers and listeners go out of scope. The cases cover frame filtering, close codes, open and
 * pong time-outs, superseded connects, close() at any stage, sends from several threads and from
 * inside callbacks, ping timing and throwing callbacks; the last test checks ThreadGroup alone.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "client/modules/protocol.h"
#include "client/modules/thread_group.h"
#include "client/modules/websocket_transport.h"
#include "tests/client/modules/ws_test_server.h"

namespace orvane {
namespace {

using testing::WsTestServer;
using namespace std::chrono_literals;

// Reads the current thread's name into a zeroed buffer, used to check which transport thread ran a
// callback.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Everything a transport reports, in order, with the thread each report came on.
struct Journal {
  // mutable so the const all() can lock it; tests also lock it directly to read threads.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
  std::vector<std::string> threads;

  // The lock is released before notifying, so woken waiters can take it at once.
  void add(std::string entry) {
    {
      const std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
      threads.push_back(thread_name());
    }
    changed.notify_all();
  }
  // Returns false on time-out instead of blocking forever; the predicate also covers entries added
  // before the wait began and spurious wake-ups.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return entries.size() >= count; });
  }
  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex);
    return entries;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // The callbacks capture a copy of journal_ taken now, so a test that replaces journal_ before
  // calling make() gets a transport reporting only to the new journal, while older transports keep
  // the old one alive.
  std::unique_ptr<WebSocketTransport> make(
      std::chrono::milliseconds open_timeout = WebSocketTransport::OPEN_TIMEOUT,
      std::chrono::milliseconds pong_timeout = WebSocketTransport::PONG_TIMEOUT) {
    auto journal = journal_;
    return std::make_unique<WebSocketTransport>(
        [journal] { journal->add("connected"); },
        [journal](const nlohmann::json& frame) { journal->add("frame " + frame.dump()); },
        [journal](int code) { journal->add("closed " + std::to_string(code)); }, open_timeout, pong_timeout);
  }
  // Lets every background thread of `transport` end before the test's servers go.
  static void settle(WebSocketTransport& transport) { EXPECT_TRUE(transport.wait_idle(10s)); }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// Only JSON objects are delivered: the binary message, null, the array, invalid text and the bare
// number are dropped, and an object without a type still counts. Three entries are "connected"
// plus the two objects.
TEST_F(TransportTest, DeliversOnlyJsonObjectsInOrderOnTheReceiveThread) {
  WsTestServer server([](WsTestServer::Peer& peer) {
    peer.send_text(R"({"type":"a","n":1})");
    peer.send_binary(QByteArray(R"({"type":"binary"})"));
    peer.send_text("null");
    peer.send_text(R"([{"type":"in-array"}])");
    peer.send_text("not json at all");
    peer.send_text("42");
    peer.send_text(R"({"n":2})");  // no type: still a frame
  });
  auto transport = make();
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(3));
  EXPECT_TRUE(transport->connected());
  server.with_peer(0, [](WsTestServer::Peer& peer) { peer.close(4400); });
  ASSERT_TRUE(journal_->wait_for(4));
  settle(*transport);
  // nlohmann::json sorts object keys on dump, so {"type":"a","n":1} reads back as
  // {"n":1,"type":"a"}.
  EXPECT_EQ(journal_->all(), (std::vector<std::string>{"connected", R"(frame {"n":1,"type":"a"})",
                                                       R"(frame {"n":2})", "closed 4400"}));
  EXPECT_FALSE(transport->connected());
  // Every report, including the close, must have come on the transport's receive thread.
  const std::lock_guard lock(journal_->mutex);
  for (const auto& name : journal_->threads) {
    EXPECT_EQ(name, "orvane-ws");
  }
}

// The server's close code reaches on_closed unchanged, e.g. WS_REPLACED as 4409; a drop without a
// close frame is reported as 1006.
TEST_F(TransportTest, ReportsTheServersCloseCodeOrAbnormalClosure) {
  struct Case {
    const char* name;
    std::function<void(WsTestServer::Peer&)> end;
    int code;
  };
  const Case cases[] = {
      {"replaced", [](WsTestServer::Peer& p) { p.close(protocol::WS_REPLACED); }, 4409},
      {"auth reject", [](WsTestServer::Peer& p) { p.close(protocol::WS_AUTH_REJECT); }, 4401},
      {"banned", [](WsTestServer::Peer& p) { p.close(protocol::WS_DEVICE_BANNED); }, 4403},
      {"rate", [](WsTestServer::Peer& p) { p.close(protocol::WS_RATE); }, 4429},
      {"normal", [](WsTestServer::Peer& p) { p.close(1000); }, 1000},
      {"dropped without a close frame", [](WsTestServer::Peer& p) { p.drop(); }, 1006},
  };
  for (const auto& c : cases) {
    // A fresh journal before make() gives each case's transport its own record.
    journal_ = std::make_shared<Journal>();
    WsTestServer server;
    auto transport = make();
    transport->connect(server.url());
    ASSERT_TRUE(journal_->wait_for(1)) << c.name;
    server.with_peer(0, c.end);
    ASSERT_TRUE(journal_->wait_for(2)) << c.name;
    settle(*transport);
    EXPECT_EQ(journal_->all(), (std::vector<std::string>{"connected", "closed " + std::to_string(c.code)}))
        << c.name;
  }
}

// A refused port, a listener that never answers the handshake (plain and TLS) and an unparsable
// URL each end with one "closed 1006" and no "connected"; the 300 ms open time-out keeps the
// silent cases short.
TEST_F(TransportTest, UnreachableOrSilentServerEndsAsAbnormalClosureWithoutConnecting) {
  testing::RefusingPort refusing;
  testing::SilentListener silent;
  const std::string urls[] = {"ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws",
                              "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws",
                              "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws", "not a url"};
  for (const auto& url : urls) {
    journal_ = std::make_shared<Journal>();
    auto transport = make(300ms);
    transport->connect(url);
    ASSERT_TRUE(journal_->wait_for(1)) << url;
    settle(*transport);
    EXPECT_EQ(journal_->all(), std::vector<std::string>{"closed 1006"}) << url;
  }
}

// Two connects in a row must yield one connected/closed pair, from the later attempt.
TEST_F(TransportTest, OnlyTheLatestOfTwoQuickConnectsReports) {
  WsTestServer server;
  auto transport = make();
  transport->connect(server.url());
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(1));
  // The server closes whatever is open; the superseded attempt is gone or silent.
  server.wait_connections(1);
  for (int i = 0; i < server.connections(); ++i) {
    server.with_peer(i, [](WsTestServer::Peer& p) { p.close(4400); });
  }
  ASSERT_TRUE(journal_->wait_for(2));
  settle(*transport);
  EXPECT_EQ(journal_->all(), (std::vector<std::string>{"connected", "closed 4400"}));
}

// close() at any stage reports no close at all; a second call and a call on a never-connected
// transport report nothing either.
TEST_F(TransportTest, CloseSilencesTheAttemptWhateverItsStage) {
  WsTestServer server;
  testing::SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    bool wait_until_open;
  };
  const Case cases[] = {
      {"while opening", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws", false},
      {"right after connect", server.url(), false},
      {"once open", server.url(), true},
  };
  for (const auto& c : cases) {
    journal_ = std::make_shared<Journal>();
    auto transport = make(500ms);
    transport->connect(c.url);
    if (c.wait_until_open) {
      ASSERT_TRUE(journal_->wait_for(1)) << c.name;
    }
    transport->close();
    transport->close();  // idempotent
    EXPECT_FALSE(transport->connected()) << c.name;
    settle(*transport);
    const auto entries = journal_->all();
    if (c.wait_until_open) {
      EXPECT_EQ(entries, std::vector<std::string>{"connected"}) << c.name;
    } else if (c.url == server.url()) {
      // A loopback server may have answered before close() came; no end is reported either way.
      EXPECT_TRUE(entries.empty() || entries == std::vector<std::string>{"connected"}) << c.name;
    } else {
      EXPECT_TRUE(entries.empty()) << c.name;
    }
  }
  journal_ = std::make_shared<Journal>();
  auto idle = make();
  idle->close();  // without any connection
  settle(*idle);
  EXPECT_TRUE(journal_->all().empty());
}

// send() is false before connect; once open, 4 threads × 25 sends must all return true and all 100
// probes reach the server.
TEST_F(TransportTest, SendWorksFromAnyThreadOnlyWhileConnected) {
  WsTestServer server;
  auto transport = make();
  EXPECT_FALSE(transport->send(protocol::create_room()));
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(1));

  constexpr int THREADS = 4;
  constexpr int EACH = 25;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        if (transport->send(nlohmann::ordered_json{{"type", "probe"}, {"from", t}, {"i", i}})) {
          ++succeeded;
        }
      }
    });
  }
  for (auto& s : senders) {
    s.join();
  }
  EXPECT_EQ(succeeded.load(), THREADS * EACH);
  ASSERT_TRUE(server.wait_type("probe", THREADS * EACH));
  // Each sender's frames arrive in the order it sent them.
  std::vector<int> next(THREADS, 0);
  for (const auto& m : server.received()) {
    // next[from] counts frames seen from that sender, so each i must equal it, proving per-sender
    // order even though senders interleave.
    const int from = m.frame.at("from");
    EXPECT_EQ(m.frame.at("i").get<int>(), next[from]++);
  }

  // A lone 0xFF byte is not valid UTF-8; nlohmann throws when serialising it, and send() must turn
  // that into false.
  const std::string bad_utf8 = "\xff";
  EXPECT_FALSE(transport->send(nlohmann::json{{"type", bad_utf8}}));  // never throws
  transport->close();
  EXPECT_FALSE(transport->send(protocol::create_room()));
  settle(*transport);
}

// A ping without a connection reports nothing and leaves rtt_ms empty; once connected, the result
// is at least 0, stored as rtt_ms and delivered on the ping thread.
TEST_F(TransportTest, PingMeasuresOnItsOwnThreadAndNeedsAConnection) {
  WsTestServer server;
  auto transport = make();
  auto results = std::make_shared<Journal>();
  transport->ping([results](int ms) { results->add(std::to_string(ms)); });
  settle(*transport);
  EXPECT_TRUE(results->all().empty());
  EXPECT_EQ(transport->rtt_ms(), std::nullopt);

  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(1));
  transport->ping([results](int ms) { results->add(std::to_string(ms)); });
  ASSERT_TRUE(results->wait_for(1));
  EXPECT_GE(std::stoi(results->all()[0]), 0);
  EXPECT_EQ(transport->rtt_ms(), std::stoi(results->all()[0]));
  {
    const std::lock_guard lock(results->mutex);
    EXPECT_EQ(results->threads[0], "orvane-ws-ping");
  }

  // A pong held back by the server: the result waits for it, and counts no more than the
  // time since ping() was called.
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Clock::time_point> answered;
  int measured = -1;
  // Taken before stall() while pinged_at is taken after it, so the answer must come at least 300
  // ms after stalled_at and the measured time may not exceed the span since pinged_at.
  const auto stalled_at = Clock::now();
  server.stall(300ms);
  const auto pinged_at = Clock::now();
  transport->ping([&](int ms) {
    const std::lock_guard lock(mutex);
    answered = Clock::now();
    measured = ms;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return answered.has_value(); }));
  EXPECT_GE(*answered - stalled_at, 300ms);
  EXPECT_LE(std::chrono::milliseconds(measured),
            std::chrono::duration_cast<std::chrono::milliseconds>(*answered - pinged_at));
  EXPECT_EQ(transport->rtt_ms(), measured);
  lock.unlock();
  transport->close();
  settle(*transport);
}

// The server stays connected and answers nothing: the wait for the pong ends at its time-out,
// long before the server would answer, with no result (not even once the late pong comes).
TEST_F(TransportTest, PongTimeOutEndsTheWaitWithoutAResultWhileTheConnectionStays) {
  using Clock = std::chrono::steady_clock;
  // With a 200 ms pong time-out and a frozen server, the missed callback fires on the ping thread
  // after at least 200 ms, while rtt_ms stays empty and the connection stays open.
  constexpr auto PONG_TIMEOUT = 200ms;
  WsTestServer server;
  auto transport = make(WebSocketTransport::OPEN_TIMEOUT, PONG_TIMEOUT);
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(1));
  auto results = std::make_shared<Journal>();
  auto missed = std::make_shared<Journal>();
  server.freeze();
  const auto pinged_at = Clock::now();
  transport->ping([results](int ms) { results->add(std::to_string(ms)); },
                  [missed] { missed->add("missed"); });
  // The server stays frozen until thawed below: only the time-out can end this wait in time.
  ASSERT_TRUE(missed->wait_for(1, 5s));
  // Measured from just before ping(), so it covers the whole wait up to the missed report.
  const auto waited = Clock::now() - pinged_at;
  EXPECT_GE(waited, PONG_TIMEOUT);
  EXPECT_TRUE(results->all().empty());
  EXPECT_EQ(transport->rtt_ms(), std::nullopt);
  EXPECT_TRUE(transport->connected());
  {
    const std::lock_guard lock(missed->mutex);
    EXPECT_EQ(missed->threads[0], "orvane-ws-ping");
  }
  server.thaw();  // the late pong now arrives and is ignored
  transport->close();
  settle(*transport);
  EXPECT_TRUE(results->all().empty());
  // Thawing lets the late pong through; it produces no result, no second missed report and no rtt.
  EXPECT_EQ(missed->all().size(), 1U);
  EXPECT_EQ(transport->rtt_ms(), std::nullopt);
}

// A ping whose connection goes away reports neither a result nor a missed pong.
TEST_F(TransportTest, PingOnAClosedConnectionIsSilent) {
  // The 5 s pong time-out is longer than the test waits, so any report here would have to come
  // from the close, and none may.
  WsTestServer server;
  auto transport = make(WebSocketTransport::OPEN_TIMEOUT, 5s);
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(1));
  auto reports = std::make_shared<Journal>();
  server.freeze();
  transport->ping([reports](int ms) { reports->add(std::to_string(ms)); },
                  [reports] { reports->add("missed"); });
  transport->close();
  settle(*transport);  // ends well before the 5 s time-out: the pong can no longer come
  server.thaw();
  EXPECT_TRUE(reports->all().empty());
}

// The receive thread is busy in a callback (as when a frame handler lowers the mesh): a send
// from another thread returns at once and the frame leaves once the thread is free again.
TEST_F(TransportTest, SendNeverWaitsForTheReceiveThread) {
  // The frame handler blocks until released, holding the receive thread inside a callback.
  WsTestServer server([](WsTestServer::Peer& peer) { peer.send_text(R"({"type":"busy"})"); });
  std::mutex mutex;
  std::condition_variable changed;
  bool in_callback = false;
  bool released = false;
  WebSocketTransport transport({},
                               [&](const nlohmann::json&) {
                                 std::unique_lock lock(mutex);
                                 in_callback = true;
                                 changed.notify_all();
                                 changed.wait(lock, [&] { return released; });
                               },
                               {});
  transport.connect(server.url());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return in_callback; }));
  }
  // Runs send() on another thread so its return can be timed; released is set before the assertion
  // so the receive thread is freed even if it fails, otherwise the transport could not shut down.
  auto sent = std::async(std::launch::async, [&] { return transport.send(protocol::create_room()); });
  const bool returned = sent.wait_for(5s) == std::future_status::ready;
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(returned) << "send waited for the busy receive thread";
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(server.wait_type("create_room", 1));
  transport.close();
  settle(transport);
}

// Registration runs a nested event loop inside on_connected; a frame handed over meanwhile
// must still leave after what on_connected sends itself.
TEST_F(TransportTest, FramesFromOtherThreadsWaitUntilOnConnectedHasReturned) {
  WsTestServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool connecting = false;
  std::atomic<bool> handed_over{false};
  WebSocketTransport* self = nullptr;
  // on_connected spins a nested Qt event loop, polling every 5 ms until the test has handed its
  // frames over, then sends auth; self is set after construction because the callback needs the
  // transport it belongs to.
  WebSocketTransport transport(
      [&] {
        {
          const std::lock_guard lock(mutex);
          connecting = true;
        }
        changed.notify_all();
        QEventLoop nested;  // runs the thread's queued work, like a registration request
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
          if (handed_over) {
            nested.quit();
          }
        });
        poll.start(5);
        nested.exec();
        self->send(nlohmann::json{{"type", "auth"}});
      },
      {}, {});
  self = &transport;
  transport.connect(server.url());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return connecting; }));
  }
  // Both sends return true while on_connected is still running, yet the server must see auth
  // first, then these two in order.
  EXPECT_TRUE(transport.send(protocol::create_room()));
  EXPECT_TRUE(transport.send(nlohmann::json{{"type", "second"}}));
  handed_over = true;
  ASSERT_TRUE(server.wait_type("second", 1));
  std::vector<std::string> order;
  for (const auto& m : server.received()) {
    order.push_back(protocol::frame_type(m.frame));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"auth", "create_room", "second"}));
  transport.close();
  settle(transport);
}

// The big message holds MAX_FRAME_BYTES of padding plus its JSON wrapper, so it exceeds the limit:
// the small frame is delivered, then the attempt closes and the later frame never arrives.
TEST_F(TransportTest, OversizeMessageEndsTheAttemptAfterEarlierFrames) {
  WsTestServer server([](WsTestServer::Peer& peer) {
    peer.send_text(R"({"type":"small"})");
    peer.send_text(R"({"type":"big","pad":")" + std::string(WebSocketTransport::MAX_FRAME_BYTES, 'x') +
                   "\"}");
    peer.send_text(R"({"type":"after"})");
  });
  auto transport = make();
  transport->connect(server.url());
  ASSERT_TRUE(journal_->wait_for(3));
  settle(*transport);
  const auto entries = journal_->all();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], R"(frame {"type":"small"})");
  // Only checks that the entry starts with "closed "; the code itself is not fixed.
  EXPECT_EQ(entries[2].rfind("closed ", 0), 0u);
}

// A throw from on_connected closes with 1006 before any frame; a throw from on_frame delivers the
// first frame, then closes with 1006 so the second never arrives.
TEST_F(TransportTest, CallbackFailureEndsTheAttemptAsAbnormalClosure) {
  struct Case {
    const char* name;
    bool throw_on_connect;
  };
  // c is a copy so the connected lambda can capture it by value.
  for (const Case c : {Case{"on_connected", true}, Case{"on_frame", false}}) {
    WsTestServer server([](WsTestServer::Peer& peer) {
      peer.send_text(R"({"type":"one"})");
      peer.send_text(R"({"type":"two"})");
    });
    auto journal = std::make_shared<Journal>();
    WebSocketTransport transport(
        [journal, c] {
          journal->add("connected");
          if (c.throw_on_connect) {
            throw std::runtime_error("registration failed");
          }
        },
        [journal](const nlohmann::json& frame) {
          journal->add("frame " + frame.dump());
          throw std::runtime_error("bad handler");
        },
        [journal](int code) { journal->add("closed " + std::to_string(code)); });
    transport.connect(server.url());
    ASSERT_TRUE(journal->wait_for(c.throw_on_connect ? 2 : 3)) << c.name;
    settle(transport);
    const auto expected =
        c.throw_on_connect ? std::vector<std::string>{"connected", "closed 1006"}
                           : std::vector<std::string>{"connected", R"(frame {"type":"one"})", "closed 1006"};
    EXPECT_EQ(journal->all(), expected) << c.name;
  }
}

// wait_idle() is true at once with nothing spawned, false while 8 bodies are held, and true once
// all ran; each body calls finished() itself when done.
TEST(ThreadGroup, WaitIdleWaitsForEveryBodyAndKeepsNoThreadBehind) {
  ThreadGroup group;
  EXPECT_TRUE(group.wait_idle(0ms));  // nothing running
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> ran{0};
  constexpr int BODIES = 8;
  for (int i = 0; i < BODIES; ++i) {
    group.spawn([&] {
      {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
      }
      ++ran;
      group.finished();
    });
  }
  EXPECT_FALSE(group.wait_idle(50ms));  // all are held
  {
    const std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_EQ(ran.load(), BODIES);
  // Finished threads are joined by later spawns too; the group stays usable.
  group.spawn([&] {
    ++ran;
    group.finished();
  });
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_EQ(ran.load(), BODIES + 1);
}

}  // namespace
}  // namespace orvane
