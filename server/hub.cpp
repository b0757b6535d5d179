/*
 * Tracks every WebSocket connection from opened to closed, authenticates each one against the
 * device store and turns its frames into RoomBook calls. Room operations return Deliveries.
 * deliver sends each one to the uid's current session in sessions_, or, for a room_closed frame to
 * an absent device, keeps it in missed_ until that device next authenticates. ConnState holds a
 * connection's uid, version, closing flag and frame window. Each entry point flushes the journal,
 * and deliver also flushes it before sending anything.
 */
#include "server/hub.h"

#include <algorithm>
#include <vector>

#include "common/version.h"
#include "server/address.h"

namespace orvane::server {

namespace proto = orvane::protocol;

namespace {
// rtt values are clamped to 0..600000 ms (ten minutes) before they reach the room book.
constexpr int MAX_RTT_MS = 600000;
constexpr auto MISSED_KEEP = std::chrono::hours(24);

// True when `out` refuses `uid` with `code`.
bool refused(const Deliveries& out, const std::string& uid, const std::string& code) {
  return std::any_of(out.begin(), out.end(), [&](const Delivery& d) {
    return d.uid == uid && d.frame.value("type", "") == "error" && d.frame.value("code", "") == code;
  });
}

}  // namespace

Hub::Hub(HubSettings settings, DeviceStore& store, RoomBook& rooms, RoomJournal& journal, Log log)
    : settings_(std::move(settings)),
      store_(store),
      rooms_(rooms),
      journal_(journal),
      log_(std::move(log)),
      joins_(settings_.join_limit, settings_.join_window),
      bad_joins_by_device_(settings_.bad_join_limit, settings_.bad_join_window),
      bad_joins_by_source_(settings_.bad_join_source_limit, settings_.bad_join_window) {}

// The earlier of the room book's deadline and the journal's next retry; nullopt only when neither
// has one.
std::optional<Clock::time_point> Hub::next_deadline() const {
  auto next = rooms_.next_deadline();
  if (const auto retry = journal_.next_retry(); retry && (!next || *retry < *next)) {
    next = retry;
  }
  return next;
}

void Hub::opened(Connection& conn, Clock::time_point now) {
  conns_[&conn] = ConnState{&conn, {}, {}, false, now, 0};
}

bool Hub::authenticated(const Connection& conn) const {
  auto it = conns_.find(&conn);
  return it != conns_.end() && !it->second.uid.empty();
}

void Hub::auth_expired(Connection& conn) {
  auto it = conns_.find(&conn);
  // Skipped once the connection has authenticated or is closing, so a connection is never refused
  // twice.
  if (it != conns_.end() && it->second.uid.empty() && !it->second.closing) {
    refuse(conn, it->second, WS_AUTH_TIMEOUT, "no auth in time");
  }
}

void Hub::refuse(Connection& conn, ConnState& state, int code, const std::string& why) {
  // Set first, so message ignores frames still arriving and shutdown skips this connection.
  state.closing = true;
  log_("connection from " + conn.remote_ip() + " closed with " + std::to_string(code) + ": " + why);
  conn.close(code);
}

void Hub::message(Connection& conn, std::string_view text, bool is_text, Clock::time_point now) {
  auto it = conns_.find(&conn);
  if (it == conns_.end() || it->second.closing) {
    return;
  }
  ConnState& state = it->second;
  // A fixed window: the count restarts when a full frame_window has passed. With a limit of 20,
  // the 21st frame inside one window closes the connection.
  if (now - state.window_start >= settings_.frame_window) {
    state.window_start = now;
    state.frames = 0;
  }
  if (++state.frames > settings_.frame_limit) {
    refuse(conn, state, proto::WS_RATE, "frame flood");
    return;
  }
  auto frame = proto::InFrame::parse(text, nullptr, false);
  const std::string type = proto::frame_type(frame);
  const bool known = std::find(proto::CLIENT_FRAME_TYPES.begin(), proto::CLIENT_FRAME_TYPES.end(), type) !=
                     proto::CLIENT_FRAME_TYPES.end();
  if (!is_text || !frame.is_object() || !known) {
    refuse(conn, state, proto::WS_BAD_FRAME, "malformed frame");
    return;
  }
  // Exactly one auth, and it must come first: before auth only "auth" is accepted, after it
  // anything but.
  if (state.uid.empty() != (type == "auth")) {
    refuse(conn, state, proto::WS_BAD_FRAME, state.uid.empty() ? "frame before auth" : "repeated auth");
    return;
  }
  try {
    if (type == "auth") {
      authenticate(conn, state, frame, now);
    } else {
      dispatch(conn, state, type, frame, now);
    }
  } catch (const StoreError&) {
    // Logged by the database; this one operation fails and the client comes back later.
    refuse(conn, state, WS_INTERNAL_ERROR, "database unavailable");
  }
  // Runs on every path that got past the checks, including after a database refusal.
  journal_.flush(now);
}

void Hub::authenticate(Connection& conn, ConnState& state, const proto::InFrame& frame,
                       Clock::time_point now) {
  const auto request = proto::read_auth(frame);
  const auto result = store_.check_token(request.token);
  if (result.check == TokenCheck::UNKNOWN) {
    refuse(conn, state, proto::WS_AUTH_REJECT, "unknown token");
    return;
  }
  if (result.check == TokenCheck::BANNED) {
    refuse(conn, state, proto::WS_DEVICE_BANNED, "banned device " + result.uid);
    return;
  }
  // One session per uid: the older connection is closed. Because sessions_ is repointed below, its
  // later close does not take the device offline.
  if (auto old = sessions_.find(result.uid); old != sessions_.end()) {
    auto& old_state = conns_.at(old->second);
    refuse(*old->second, old_state, proto::WS_REPLACED, "replaced by a newer session of " + result.uid);
  }
  state.uid = result.uid;
  state.app_version = request.app_version;
  sessions_[state.uid] = &conn;
  // auth_ok goes out before anything from reconnected, so the client learns its uid and address
  // first.
  conn.send_text(proto::auth_ok(state.uid, conn.remote_ip()).dump());
  log_("device " + state.uid + " online from " + conn.remote_ip() + " (version " +
       (request.app_version.empty() ? "?" : request.app_version.substr(0, 32)) + ")");
  deliver(rooms_.reconnected(state.uid, now), now);
  // The missed frame is shown only when the device is in no room after reconnecting; it is dropped
  // in either case.
  if (auto missed = missed_.find(state.uid); missed != missed_.end()) {
    if (!rooms_.room_of(state.uid)) {
      conn.send_text(missed->second.frame.dump());
    }
    missed_.erase(missed);
  }
}

void Hub::dispatch(Connection& conn, ConnState& state, const std::string& type, const proto::InFrame& frame,
                   Clock::time_point now) {
  const std::string& uid = state.uid;
  if (type == "create_room" || type == "join_code") {
    // create_room and join_code share one per-device budget. It is spent before the version check,
    // so outdated clients spend it too.
    if (!joins_.allow(uid, now)) {
      deliver({{uid, error_frame(proto::ERR_RATE)}}, now);
      return;
    }
    if (below_minimum(state.app_version, settings_.min_version)) {
      deliver({{uid, error_frame(proto::ERR_NEED_UPDATE)}}, now);
      return;
    }
    if (type == "create_room") {
      deliver(rooms_.create(uid, now), now);
      return;
    }
    // Bad codes are counted per device and per source key, so many devices behind one address
    // share a bad-join budget.
    join(state, source_key(conn.remote_ip()), frame, now);
  } else if (type == "leave") {
    deliver(rooms_.leave(uid, proto::read_room_id(frame), now), now);
  } else if (type == "kick") {
    deliver(rooms_.kick(uid, proto::read_room_id(frame), proto::read_uid(frame), now), now);
  } else if (type == "rtt") {
    const auto ms = proto::read_rtt_ms(frame);
    if (!ms) {
      refuse(conn, state, proto::WS_BAD_FRAME, "rtt without ms");
      return;
    }
    deliver(rooms_.rtt(uid, std::clamp(*ms, 0, MAX_RTT_MS), now), now);
  }
}

void Hub::join(ConnState& state, const std::string& source, const proto::InFrame& frame,
               Clock::time_point now) {
  const std::string& uid = state.uid;
  // exhausted only reads the counters; only refusals for a bad code add to them, below.
  if (bad_joins_by_device_.exhausted(uid, now) || bad_joins_by_source_.exhausted(source, now)) {
    deliver({{uid, error_frame(proto::ERR_RATE)}}, now);
    return;
  }
  const std::string code = proto::normalize_code(proto::read_code(frame));
  // A code that normalizes to empty never reaches the room book but still counts as a bad code.
  Deliveries out =
      code.empty() ? Deliveries{{uid, error_frame(proto::ERR_BAD_CODE)}} : rooms_.join(uid, code, now);
  if (refused(out, uid, proto::ERR_BAD_CODE)) {
    bad_joins_by_device_.count(uid, now);
    bad_joins_by_source_.count(source, now);
  }
  deliver(out, now);
}

void Hub::deliver(const Deliveries& deliveries, Clock::time_point now) {
  // What a frame tells a member is written down before the frame leaves: a grant that a crash
  // right after sending would forget would send the member to a room that is gone.
  journal_.flush(now);
  for (const auto& d : deliveries) {
    auto it = sessions_.find(d.uid);
    if (it != sessions_.end()) {
      it->second->send_text(d.frame.dump());
    } else if (d.frame.value("type", "") == "room_closed") {
      missed_.insert_or_assign(d.uid, Missed{d.frame, now});
    }
  }
}

void Hub::forget_old_missed(Clock::time_point now) {
  // Pruning runs at most once an hour, however often tick calls it.
  if (now < next_missed_prune_) {
    return;
  }
  next_missed_prune_ = now + std::chrono::hours(1);
  std::erase_if(missed_, [&](const auto& entry) { return now - entry.second.at > MISSED_KEEP; });
}

void Hub::closed(Connection& conn, Clock::time_point now) {
  auto it = conns_.find(&conn);
  if (it == conns_.end()) {
    return;
  }
  const std::string uid = it->second.uid;
  // The state is erased before delivering, so this connection cannot receive the frames that
  // follow its own disconnect.
  conns_.erase(it);
  if (uid.empty()) {
    return;
  }
  auto session = sessions_.find(uid);
  // Only the uid's current session triggers disconnected; the close of a replaced or banned
  // connection changes no room.
  if (session != sessions_.end() && session->second == &conn) {
    sessions_.erase(session);
    log_("device " + uid + " offline");
    deliver(rooms_.disconnected(uid, now), now);
  }
  journal_.flush(now);
}

bool Hub::close_room(const std::string& room, Clock::time_point now) {
  bool found = false;
  deliver(rooms_.close_room(room, now, &found), now);
  journal_.flush(now);
  return found;
}

bool Hub::ban(const std::string& uid, Clock::time_point now) {
  if (!store_.ban(uid)) {
    return false;
  }
  log_("device " + uid + " banned");
  if (auto session = sessions_.find(uid); session != sessions_.end()) {
    Connection* conn = session->second;
    sessions_.erase(session);  // its close must not start a grace period
    refuse(*conn, conns_.at(conn), proto::WS_DEVICE_BANNED, "banned device " + uid);
  }
  // A banned device is shown no pending room_closed when it next tries to connect.
  missed_.erase(uid);
  deliver(rooms_.remove_banned(uid, now), now);
  journal_.flush(now);
  return true;
}

void Hub::tick(Clock::time_point now) {
  deliver(rooms_.expire(now), now);
  forget_old_missed(now);
  journal_.flush(now);
}

void Hub::shutdown() {
  std::vector<Connection*> all;
  // Connections are collected first, so none is closed while conns_ is being iterated.
  for (auto& [key, state] : conns_) {
    if (!state.closing) {
      all.push_back(state.conn);
    }
  }
  for (Connection* conn : all) {
    auto& state = conns_.at(conn);
    state.closing = true;
    conn->close(WS_GOING_AWAY);
  }
}

}  // namespace orvane::server
