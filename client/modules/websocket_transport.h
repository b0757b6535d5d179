#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

// One WebSocket connection to the control-plane server, kept on a background thread. It
// reports what happens and decides nothing: reconnecting and the meaning of close codes are
// its owner's business.
//
// Threads: every connect() starts one attempt on its own thread "orvane-ws" running its own Qt
// event loop, which owns the QWebSocket; on_connected, on_frame and on_closed run there.
// send(), ping() and close() may be called from any thread: they are handed to the attempt's
// thread and never wait for it (it may be busy in a callback for long). Frames handed over by
// other threads leave only after on_connected has returned, so what on_connected sends itself
// is the first frame on a connection. Each ping() measures on its own thread "orvane-ws-ping"
// and calls its handlers there.
// None of these threads is waited for at exit; they hold only shared state, so the owner's
// callbacks must stay safe to call after the owner is gone (capture weak references).
// The process needs a QCoreApplication (Qt event loops and sockets).
//
// An attempt that stays current reports at most one on_connected, any number of on_frame and
// exactly one on_closed(code), also when it never connected (1006). An attempt superseded by a
// later connect() or by close() goes silent at once, on_closed included.
class WebSocketTransport {
 public:
  using OnConnected = std::function<void()>;
  using OnFrame = std::function<void(const nlohmann::json&)>;
  using OnClosed = std::function<void(int)>;
  using OnRtt = std::function<void(int)>;
  using OnMissed = std::function<void()>;

  // Largest incoming message accepted; a bigger one ends the attempt.
  static constexpr std::size_t MAX_FRAME_BYTES = 2097152;
  static constexpr std::chrono::milliseconds OPEN_TIMEOUT{10'000};
  static constexpr std::chrono::milliseconds PONG_TIMEOUT{10'000};
  // Frames handed over by other threads and not yet written; more are refused.
  static constexpr std::size_t MAX_PENDING_SENDS = 256;

  WebSocketTransport(OnConnected on_connected, OnFrame on_frame, OnClosed on_closed,
                     std::chrono::milliseconds open_timeout = OPEN_TIMEOUT,
                     std::chrono::milliseconds pong_timeout = PONG_TIMEOUT);
  // Closes the current connection; no callback follows.
  ~WebSocketTransport();
  WebSocketTransport(const WebSocketTransport&) = delete;
  WebSocketTransport& operator=(const WebSocketTransport&) = delete;

  // Returns at once: drops the current attempt silently (as close() does) and starts a new
  // one for a ws:// or wss:// URL (wss verifies the server certificate).
  void connect(const std::string& url);
  // Idempotent; no callback follows for the connection it closes.
  void close();
  // True exactly while an open connection is held.
  [[nodiscard]] bool connected() const;
  // Sends one JSON text message. On the receive thread it is written at once, and the answer
  // says whether that worked; from any other thread it is handed over to the connection and
  // true means it was taken (it leaves in order unless the connection ends first). False when
  // not connected, when the frame cannot be serialised, or when too many frames wait. Never
  // throws.
  bool send(const nlohmann::ordered_json& frame);
  bool send(const nlohmann::json& frame);
  // Measures one round trip with a WebSocket ping on the current connection, on a new thread;
  // stores it and calls `on_result(ms)` there. Does nothing at all without a connection. A pong
  // that does not come within the pong time-out yields no result but `on_missed()` (on the same
  // thread); a connection that ends first yields neither.
  void ping(OnRtt on_result = {}, OnMissed on_missed = {});
  // The last completed measurement.
  [[nodiscard]] std::optional<int> rtt_ms() const;

  // Waits until no attempt or ping thread of this transport is running; false on time-out.
  // For orderly shutdown and tests; nothing else depends on it.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  bool send_text(std::string text);

  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane
