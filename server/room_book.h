#pragma once

// The rooms of one server, without any I/O: every operation takes the current time and answers
// with the frames to deliver, addressed by uid. Whoever owns the connections delivers them (a
// member within its grace period has none; its frames are dropped) and calls `expire` at
// `next_deadline`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/modules/protocol.h"
#include "server/rate_limiter.h"
#include "server/secrets.h"

namespace orvane::server {

struct Delivery {
  std::string uid;
  protocol::OutFrame frame;
};
using Deliveries = std::vector<Delivery>;

// Host numbers inside 100.64.0.0/16 (1 … 65534) that rooms may hand out.
struct IpPool {
  unsigned first = 1;
  unsigned last = 65534;
};
// Reads a CIDR inside 100.64.0.0/16 ("100.64.0.0/16", "100.64.8.0/29"); nullopt otherwise.
std::optional<IpPool> parse_ip_pool(const std::string& cidr);
std::string overlay_address(unsigned host);

struct RoomSettings {
  std::string supernode;
  std::size_t room_size = 8;
  std::size_t max_rooms = 10000;
  IpPool pool{};
  Clock::duration member_grace = std::chrono::seconds(60);
  Clock::duration owner_grace = std::chrono::seconds(120);
  Clock::duration presence_interval = std::chrono::seconds(2);
};

inline constexpr const char* OVERLAY_PREFIX = "/16";
inline constexpr const char* ERR_NOT_OWNER = "not_owner";
// Reason sent to a member whose place ran out while it was away (the client shows its generic text).
inline constexpr const char* CLOSED_MEMBER_TIMEOUT = "member_timeout";
inline constexpr const char* ERR_NO_MEMBER = "no_member";

// The `detail` text that goes with each refusal.
std::string error_detail(const std::string& code);
protocol::OutFrame error_frame(const std::string& code);

// What of a room outlives the process: everything a member needs to be granted it again.
struct SavedRoom {
  struct Member {
    std::string uid;
    unsigned host = 0;
  };
  std::string id;
  std::string code;
  std::string community;
  std::string key;
  std::string owner;
  std::vector<Member> members;  // in order of joining
};

class RoomBook {
 public:
  using Log = std::function<void(const std::string&)>;

  RoomBook(RoomSettings settings, RandomSource& random, Log log);

  Deliveries create(const std::string& uid, Clock::time_point now);
  Deliveries join(const std::string& uid, const std::string& code, Clock::time_point now);
  Deliveries leave(const std::string& uid, const std::string& room_id, Clock::time_point now);
  Deliveries kick(const std::string& uid, const std::string& room_id, const std::string& target,
                  Clock::time_point now);
  Deliveries rtt(const std::string& uid, int ms, Clock::time_point now);
  // The member's connection went away / came back (a grant and presence are re-sent).
  Deliveries disconnected(const std::string& uid, Clock::time_point now);
  Deliveries reconnected(const std::string& uid, Clock::time_point now);
  // Administrator actions. `close_room` takes a room id or an invite code.
  Deliveries close_room(const std::string& room, Clock::time_point now, bool* found = nullptr);
  Deliveries remove_banned(const std::string& uid, Clock::time_point now);
  // Runs everything due by `now`: grace periods that ran out, held-back presence.
  Deliveries expire(Clock::time_point now);
  [[nodiscard]] std::optional<Clock::time_point> next_deadline() const;

  struct MemberView {
    std::string uid;
    std::string ip;
    std::optional<int> ping;
    bool connected = true;
  };
  struct RoomView {
    std::string room_id;
    std::string join_code;
    std::string owner_uid;
    std::vector<MemberView> members;
  };
  [[nodiscard]] std::optional<std::string> room_of(const std::string& uid) const;
  [[nodiscard]] std::vector<RoomView> rooms() const;
  [[nodiscard]] std::size_t room_count() const { return rooms_.size(); }

  // Ids of the rooms whose saved form changed since the last call (a room that no longer
  // exists was closed).
  std::vector<std::string> take_changed();
  [[nodiscard]] std::optional<SavedRoom> saved(const std::string& room_id) const;
  [[nodiscard]] std::vector<std::string> room_ids() const;
  // Takes back rooms saved by an earlier run, every member away and within its grace period
  // from `now`. Rooms that are malformed or clash with one already taken are skipped; answers
  // how many were taken.
  std::size_t restore(const std::vector<SavedRoom>& rooms, Clock::time_point now);

 private:
  struct Member {
    std::string uid;
    unsigned host = 0;
    std::optional<int> ping;
    bool connected = true;
    Clock::time_point deadline{};  // end of grace while disconnected
  };
  struct Room {
    std::string id;
    std::string code;
    std::string community;
    std::string key;
    std::string owner;
    std::vector<Member> members;  // in order of joining
    // "Long ago", without the overflow that time_point::min() gives in now - last_presence.
    Clock::time_point last_presence{};
    bool presence_held = false;
    Clock::time_point presence_due{};
  };
  struct Timer {
    enum class Kind { GRACE, PRESENCE } kind;
    std::string room_id;
    std::string uid;
  };

  Room* find_room(const std::string& room_id);
  Member* find_member(Room& room, const std::string& uid);
  std::optional<std::string> fresh_code(const std::string& avoid);
  std::optional<unsigned> free_host(const Room& room) const;
  void add_member(Room& room, const std::string& uid, unsigned host, Clock::time_point now, Deliveries& out);
  void leave_current(const std::string& uid, Clock::time_point now, Deliveries& out);
  void remove_member(Room& room, const std::string& uid, Clock::time_point now, Deliveries& out);
  void close(Room& room, const std::string& reason, const std::string& skip_uid, Deliveries& out);
  std::string fresh_community();
  // A new community, key and code for the members that remain, each granted again.
  void rotate(Room& room, Clock::time_point now, Deliveries& out);
  void grant(const Room& room, const Member& member, Deliveries& out) const;
  void broadcast_presence(Room& room, Clock::time_point now, Deliveries& out);
  [[nodiscard]] protocol::OutFrame presence_frame(const Room& room) const;

  RoomSettings settings_;
  RandomSource& random_;
  Log log_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<std::string, std::string> by_code_;    // code → room id
  std::unordered_map<std::string, std::string> member_of_;  // uid → room id
  std::multimap<Clock::time_point, Timer> timers_;          // checked lazily when due
  std::unordered_set<std::string> changed_;                 // room ids, for take_changed
};

}  // namespace orvane::server
