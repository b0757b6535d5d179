#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/core/event_bus.h"
#include "client/core/registry.h"
#include "client/core/scheduler.h"
#include "client/core/settings.h"
#include "client/modules/endpoints.h"
#include "client/modules/identity.h"
#include "client/modules/module_events.h"
#include "client/modules/protocol.h"
#include "client/modules/websocket_transport.h"

namespace orvane {

// The module "lobby" (no requirements): the connection to the control-plane server. It opens
// the WebSocket, authenticates with the device token, reconnects by close code with the
// backoff 3, 6, 12, 24, 30 … s (reset by every "auth_ok"), measures the round trip every 15 s
// while online, and republishes every incoming frame except "auth_ok" as a Frame event.
// 4409 and 4403 stop it for good; a first 4401 since the last "auth_ok" registers anew. Two
// round trips in a row without a pong count as a lost connection: closed, then reconnected
// with the backoff, reported as "код 1006".
//
// Assembly options (ModuleContext::options), both optional:
//   "endpoints"  Endpoints                  which server; from the environment when absent
//   "identity"   std::shared_ptr<Identity>  the device identity; when absent, one in
//                                           profile_dir() registering with "endpoints"
// Timers come from ModuleContext::scheduler (auth time-out, reconnects, round-trip ticks).
// Threads: see WebSocketTransport; events are emitted on the thread that caused them, never
// under the lobby's lock. The process needs a QCoreApplication.
class Lobby final : public Module {
 public:
  static constexpr const char* NAME = "lobby";
  static constexpr double RTT_INTERVAL_SEC = 15.0;
  static constexpr double AUTH_TIMEOUT_SEC = 20.0;
  // Consecutive round trips without a pong after which the connection counts as lost.
  static constexpr int MISSED_PONGS_LIMIT = 2;
  static constexpr const char* DEFAULT_HOST = settings::API_BASE_URL;

  Lobby(std::shared_ptr<EventBus> bus, std::shared_ptr<Scheduler> scheduler,
        std::shared_ptr<const Endpoints> endpoints, std::shared_ptr<Identity> identity,
        std::chrono::milliseconds open_timeout = WebSocketTransport::OPEN_TIMEOUT,
        std::chrono::milliseconds pong_timeout = WebSocketTransport::PONG_TIMEOUT);
  // Quietly closes the connection and cancels the timers (no events).
  ~Lobby() override;

  // Module factory: reads the options above.
  static std::shared_ptr<Module> setup(ModuleContext& ctx);

  // Starts connecting; does nothing while running or once stopped.
  void start() override;
  // Stops for good: timers cancelled, connection closed, state STOPPED.
  void stop() override;

  // The only way for a module to send to the server; false when not connected.
  bool send(const protocol::OutFrame& frame);

  [[nodiscard]] LinkState state() const;
  [[nodiscard]] bool online() const { return state() == LinkState::ONLINE; }
  // From the last "auth_ok".
  [[nodiscard]] std::optional<std::string> uid() const;
  [[nodiscard]] std::string real_ip() const;
  [[nodiscard]] std::optional<int> rtt_ms() const;
  // Round trips in a row whose pong did not come in time, on the current connection.
  [[nodiscard]] int missed_pongs() const;
  [[nodiscard]] const Endpoints& endpoints() const;

  // Waits until the connection's background threads have ended (orderly shutdown, tests).
  bool wait_idle(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// This build's table entry for the lobby.
ModuleSpec lobby_module();

}  // namespace orvane
