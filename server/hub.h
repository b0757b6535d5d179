#pragma once

// The WebSocket side of the server without the sockets: authentication, frame checks, limits,
// the one live connection per device, and the dispatch of frames to the rooms. Connections are
// handed in through a small interface, so the whole dialogue runs in unit tests as well.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/device_store.h"
#include "server/rate_limiter.h"
#include "server/room_book.h"
#include "server/room_store.h"

namespace orvane::server {

// Close code for a connection that never authenticated in time.
inline constexpr int WS_AUTH_TIMEOUT = 1008;
// Close code for a connection that broke a limit of the server (a send queue it never reads).
inline constexpr int WS_POLICY = 1008;
inline constexpr int WS_GOING_AWAY = 1001;
// Close code for an operation the database failed; the client reconnects and tries again.
inline constexpr int WS_INTERNAL_ERROR = 1011;

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send_text(std::string text) = 0;
  // Sends what is queued, then closes with `code`. Nothing is sent after it.
  virtual void close(int code) = 0;
  [[nodiscard]] virtual std::string remote_ip() const = 0;
};

struct HubSettings {
  std::size_t frame_limit = 60;
  Clock::duration frame_window = std::chrono::seconds(10);
  std::size_t join_limit = 20;
  Clock::duration join_window = std::chrono::seconds(60);
  std::string min_version;  // empty: every version may create and join
  // Joins by a code that leads nowhere, per device and per source (IPv4 address or IPv6 /64):
  // guessing codes takes many devices, and devices are cheap.
  std::size_t bad_join_limit = 10;
  std::size_t bad_join_source_limit = 30;
  Clock::duration bad_join_window = std::chrono::minutes(10);
};

class Hub {
 public:
  using Log = std::function<void(const std::string&)>;

  // `journal` saves the rooms after every change.
  Hub(HubSettings settings, DeviceStore& store, RoomBook& rooms, RoomJournal& journal, Log log);

  void opened(Connection& conn, Clock::time_point now);
  void message(Connection& conn, std::string_view text, bool is_text, Clock::time_point now);
  // The connection is gone; it is never touched again.
  void closed(Connection& conn, Clock::time_point now);
  [[nodiscard]] bool authenticated(const Connection& conn) const;
  // The connection's time for "auth" is over: closed unless it authenticated meanwhile.
  void auth_expired(Connection& conn);

  // Administrator actions; false when there was nothing to act on.
  bool close_room(const std::string& room, Clock::time_point now);
  bool ban(const std::string& uid, Clock::time_point now);

  // Runs the rooms' due work and delivers its frames.
  void tick(Clock::time_point now);
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;
  // Closes every connection (server stopping).
  void shutdown();
  [[nodiscard]] std::size_t connection_count() const { return conns_.size(); }
  [[nodiscard]] const RoomBook& rooms() const { return rooms_; }

 private:
  struct ConnState {
    Connection* conn = nullptr;
    std::string uid;  // empty until authenticated
    std::string app_version;
    bool closing = false;
    Clock::time_point window_start{};
    std::size_t frames = 0;
  };

  void refuse(Connection& conn, ConnState& state, int code, const std::string& why);
  void authenticate(Connection& conn, ConnState& state, const protocol::InFrame& frame,
                    Clock::time_point now);
  void dispatch(Connection& conn, ConnState& state, const std::string& type, const protocol::InFrame& frame,
                Clock::time_point now);
  void join(ConnState& state, const std::string& source, const protocol::InFrame& frame,
            Clock::time_point now);
  void deliver(const Deliveries& deliveries, Clock::time_point now);
  void forget_old_missed(Clock::time_point now);

  HubSettings settings_;
  DeviceStore& store_;
  RoomBook& rooms_;
  RoomJournal& journal_;
  Log log_;
  RateLimiter joins_;
  RateLimiter bad_joins_by_device_;
  RateLimiter bad_joins_by_source_;
  std::unordered_map<const Connection*, ConnState> conns_;
  std::unordered_map<std::string, Connection*> sessions_;  // uid → its live connection
  // The last "room_closed" a device missed while it was away (kicked, room closed, place lost);
  // handed over when it signs in again, so it does not stay in a room that is gone.
  struct Missed {
    protocol::OutFrame frame;
    Clock::time_point at;
  };
  std::unordered_map<std::string, Missed> missed_;
  Clock::time_point next_missed_prune_{};
};

}  // namespace orvane::server
