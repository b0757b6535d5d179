/*
 * Keeps every room, its members and their overlay hosts in memory, and answers each request with a
 * list of frames to send. rooms_ holds the rooms, while by_code_ and member_of_ index them by
 * invite code and by device; a device is in at most one room, whose owner is always a member.
 * Grace periods and held-back presence are entries in timers_ that expire checks against the
 * room's current state, so stale entries are skipped. changed_ collects room ids for persistence
 * through take_changed, saved and restore.
 */
#include "server/room_book.h"

#include <algorithm>
#include <charconv>

namespace orvane::server {

namespace proto = orvane::protocol;

namespace {

constexpr std::size_t ROOM_ID_LEN = 16;
constexpr std::size_t COMMUNITY_RANDOM_LEN = 12;  // "orv-" + 12 fits the daemon's 16-character names
constexpr std::size_t KEY_LEN = 32;               // hex, 128 bits
constexpr int CODE_ATTEMPTS = 32;

// The whole text must be a decimal number no greater than max; empty text, a sign, trailing
// characters or overflow give nullopt.
std::optional<unsigned> read_number(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<IpPool> parse_ip_pool(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  const auto prefix = read_number(std::string_view(cidr).substr(slash + 1), 32);
  std::string_view address = std::string_view(cidr).substr(0, slash);
  unsigned octets[4] = {};
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at a dot and the last one at the end of the text, so
    // "100.64.1.2.3" leaves "2.3" as the last octet, and that octet fails.
    const auto dot = i < 3 ? address.find('.') : address.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    const auto octet = read_number(address.substr(0, dot), 255);
    if (!octet) {
      return std::nullopt;
    }
    octets[i] = *octet;
    address = i < 3 ? address.substr(dot + 1) : std::string_view{};
  }
  if (!prefix || *prefix < 16 || *prefix > 30 || octets[0] != 100 || octets[1] != 64) {
    return std::nullopt;
  }
  const unsigned base = (octets[2] << 8U) | octets[3];
  const unsigned size = 1U << (32U - *prefix);
  if (base % size != 0) {
    return std::nullopt;  // host bits set
  }
  // The network and broadcast addresses of the whole /16 are never handed out.
  IpPool pool{std::max(base, 1U), std::min(base + size - 1, 65534U)};
  return pool;
}

std::string overlay_address(unsigned host) {
  return "100.64." + std::to_string(host >> 8U) + "." + std::to_string(host & 0xFFU);
}

std::string error_detail(const std::string& code) {
  static const std::map<std::string, std::string> details = {
      {proto::ERR_RATE, "Слишком много попыток — подождите минуту"},
      {proto::ERR_NO_IP, "В комнате не осталось свободных адресов"},
      {proto::ERR_BAD_CODE, "Комнаты с таким кодом нет"},
      {proto::ERR_ROOM_FULL, "Комната заполнена"},
      {proto::ERR_NEED_UPDATE, "Версия устарела — обновите Orvane"},
      {proto::ERR_SERVER_BUSY, "Сервер перегружен — попробуйте позже"},
      {ERR_NOT_OWNER, "Исключать участников может только владелец комнаты"},
      {ERR_NO_MEMBER, "Такого участника нет в комнате"},
  };
  // Codes without a text give an empty detail.
  auto it = details.find(code);
  return it == details.end() ? std::string{} : it->second;
}

proto::OutFrame error_frame(const std::string& code) {
  return proto::error(code, error_detail(code));
}

RoomBook::RoomBook(RoomSettings settings, RandomSource& random, Log log)
    : settings_(std::move(settings)), random_(random), log_(std::move(log)) {}

RoomBook::Room* RoomBook::find_room(const std::string& room_id) {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

RoomBook::Member* RoomBook::find_member(Room& room, const std::string& uid) {
  auto it =
      std::find_if(room.members.begin(), room.members.end(), [&](const Member& m) { return m.uid == uid; });
  return it == room.members.end() ? nullptr : &*it;
}

// Tries at most CODE_ATTEMPTS random codes. A candidate is refused when it equals avoid, changes
// under normalize_code, or already belongs to a room, and nullopt follows when every attempt
// fails.
std::optional<std::string> RoomBook::fresh_code(const std::string& avoid) {
  for (int i = 0; i < CODE_ATTEMPTS; ++i) {
    std::string code = random_.text(proto::CODE_ALPHABET, proto::CODE_LEN);
    if (code != avoid && proto::normalize_code(code) == code && !by_code_.contains(code)) {
      return code;
    }
  }
  return std::nullopt;
}

// Answers the lowest pool host that no member holds: with pool 1 to 6 and members on 1 and 3, the
// answer is 2. The cost grows with pool size times room size.
std::optional<unsigned> RoomBook::free_host(const Room& room) const {
  for (unsigned host = settings_.pool.first; host <= settings_.pool.last; ++host) {
    const bool taken = std::any_of(room.members.begin(), room.members.end(),
                                   [&](const Member& m) { return m.host == host; });
    if (!taken) {
      return host;
    }
  }
  return std::nullopt;
}

void RoomBook::grant(const Room& room, const Member& member, Deliveries& out) const {
  proto::RoomGrant g{room.id,
                     room.code,
                     room.community,
                     room.key,
                     overlay_address(member.host) + OVERLAY_PREFIX,
                     settings_.supernode};
  out.push_back({member.uid, proto::room_grant(g)});
}

proto::OutFrame RoomBook::presence_frame(const Room& room) const {
  std::vector<proto::Member> members;
  members.reserve(room.members.size());
  for (const auto& m : room.members) {
    members.push_back({m.uid, overlay_address(m.host), m.ping});
  }
  return proto::presence(room.id, members, room.owner);
}

// Presence goes to every member, including the one that changed, and clears the hold so that rtt
// measures the next throttle interval from now.
void RoomBook::broadcast_presence(Room& room, Clock::time_point now, Deliveries& out) {
  const auto frame = presence_frame(room);
  for (const auto& m : room.members) {
    out.push_back({m.uid, frame});
  }
  room.last_presence = now;
  room.presence_held = false;
}

// The new member starts connected with no ping and gets its grant before the presence that lists
// it.
void RoomBook::add_member(Room& room, const std::string& uid, unsigned host, Clock::time_point now,
                          Deliveries& out) {
  room.members.push_back(Member{uid, host, std::nullopt, true, {}});
  member_of_[uid] = room.id;
  changed_.insert(room.id);
  grant(room, room.members.back(), out);
  broadcast_presence(room, now, out);
}

// skip_uid still loses its member_of_ entry but gets no room_closed frame; it is the device whose
// own leave, ban or timeout closed the room.
void RoomBook::close(Room& room, const std::string& reason, const std::string& skip_uid, Deliveries& out) {
  for (const auto& m : room.members) {
    member_of_.erase(m.uid);
    if (m.uid != skip_uid) {
      out.push_back({m.uid, proto::room_closed(room.id, reason)});
    }
  }
  const std::string id = room.id;  // `room` dangles once erased
  log_("room " + id + " closed: " + reason);
  // Once the room is erased, saved answers nullopt for this id, which tells the store to delete
  // it.
  changed_.insert(id);
  by_code_.erase(room.code);
  rooms_.erase(id);
}

// An owner leaving always closes the room: CLOSED_EMPTY when it was alone, otherwise
// CLOSED_OWNER_LEFT for the others.
void RoomBook::remove_member(Room& room, const std::string& uid, Clock::time_point now, Deliveries& out) {
  if (uid == room.owner) {
    close(room, room.members.size() == 1 ? proto::CLOSED_EMPTY : proto::CLOSED_OWNER_LEFT, uid, out);
    return;
  }
  std::erase_if(room.members, [&](const Member& m) { return m.uid == uid; });
  member_of_.erase(uid);
  changed_.insert(room.id);
  if (room.members.empty()) {
    close(room, proto::CLOSED_EMPTY, uid, out);
    return;
  }
  broadcast_presence(room, now, out);
}

// Does nothing for a device in no room; otherwise removes it as if it had left, which may close
// the room.
void RoomBook::leave_current(const std::string& uid, Clock::time_point now, Deliveries& out) {
  auto it = member_of_.find(uid);
  if (it == member_of_.end()) {
    return;
  }
  if (Room* room = find_room(it->second)) {
    log_("device " + uid + " left room " + room->id);
    remove_member(*room, uid, now, out);
  }
}

Deliveries RoomBook::create(const std::string& uid, Clock::time_point now) {
  Deliveries out;
  const auto own = member_of_.find(uid);
  // A device that owns a room will close it by leaving, so that room is not counted against
  // max_rooms: with max_rooms 10 and 10 rooms, such an owner may still create one.
  const bool frees_a_room = own != member_of_.end() && rooms_.at(own->second).owner == uid;
  if (rooms_.size() - (frees_a_room ? 1 : 0) >= settings_.max_rooms) {
    out.push_back({uid, error_frame(proto::ERR_SERVER_BUSY)});
    return out;
  }
  // Every refusal comes before leave_current, so a refused device keeps its current room.
  auto code = fresh_code("");
  if (!code) {
    out.push_back({uid, error_frame(proto::ERR_SERVER_BUSY)});
    return out;
  }
  if (settings_.pool.first > settings_.pool.last) {
    out.push_back({uid, error_frame(proto::ERR_NO_IP)});
    return out;
  }
  leave_current(uid, now, out);
  std::string id;
  // Ids are drawn again until no live room has the one drawn.
  do {
    id = random_.text(HEX_ALPHABET, ROOM_ID_LEN);
  } while (rooms_.contains(id));
  Room& room = rooms_[id];
  room.id = id;
  room.code = *code;
  room.community = fresh_community();
  room.key = random_.text(HEX_ALPHABET, KEY_LEN);
  room.owner = uid;
  by_code_[room.code] = id;
  log_("room " + id + " created by " + uid);
  // The room is new and empty, so the pool's first host is free.
  add_member(room, uid, settings_.pool.first, now, out);
  return out;
}

Deliveries RoomBook::join(const std::string& uid, const std::string& code, Clock::time_point now) {
  Deliveries out;
  auto it = by_code_.find(code);
  Room* room = it == by_code_.end() ? nullptr : find_room(it->second);
  if (room == nullptr) {
    out.push_back({uid, error_frame(proto::ERR_BAD_CODE)});
    return out;
  }
  if (Member* self = find_member(*room, uid)) {  // already inside: just repeat what it holds
    grant(*room, *self, out);
    out.push_back({uid, presence_frame(*room)});
    return out;
  }
  // Size and a free host are checked before the device leaves its current room, so a refusal
  // leaves it where it was.
  if (room->members.size() >= settings_.room_size) {
    out.push_back({uid, error_frame(proto::ERR_ROOM_FULL)});
    return out;
  }
  const auto host = free_host(*room);
  if (!host) {
    out.push_back({uid, error_frame(proto::ERR_NO_IP)});
    return out;
  }
  const std::string room_id = room->id;
  leave_current(uid, now, out);  // may not touch the target: the device is not in it
  // The room is looked up again by id rather than kept as a pointer across leave_current, which
  // can erase a room.
  room = find_room(room_id);
  log_("device " + uid + " joined room " + room_id);
  add_member(*room, uid, *host, now, out);
  return out;
}

// Ignored unless the device is in the room it names, so a stale leave cannot take it out of a
// newer room.
Deliveries RoomBook::leave(const std::string& uid, const std::string& room_id, Clock::time_point now) {
  Deliveries out;
  auto it = member_of_.find(uid);
  if (it != member_of_.end() && it->second == room_id) {
    leave_current(uid, now, out);
  }
  return out;
}

std::string RoomBook::fresh_community() {
  return "orv-" + random_.text(LOWER_ALNUM, COMMUNITY_RANDOM_LEN);
}

void RoomBook::rotate(Room& room, Clock::time_point now, Deliveries& out) {
  // When no fresh code is found, the old code stays valid, while the community and key are still
  // renewed below.
  if (auto code = fresh_code(room.code)) {
    by_code_.erase(room.code);
    room.code = *code;
    by_code_[room.code] = room.id;
  }
  // The community travels in clear on the overlay: a removed member who kept it would still see
  // where everyone else connects from. A new one leaves it alone in the old.
  room.community = fresh_community();
  room.key = random_.text(HEX_ALPHABET, KEY_LEN);
  changed_.insert(room.id);
  for (const auto& m : room.members) {
    grant(room, m, out);
  }
  broadcast_presence(room, now, out);
}

Deliveries RoomBook::kick(const std::string& uid, const std::string& room_id, const std::string& target,
                          Clock::time_point now) {
  Deliveries out;
  Room* room = find_room(room_id);
  // An unknown room answers ERR_NOT_OWNER just like another owner's room.
  if (room == nullptr || room->owner != uid) {
    out.push_back({uid, error_frame(ERR_NOT_OWNER)});
    return out;
  }
  // The owner cannot kick itself, so the room always keeps its owner.
  if (target == uid || find_member(*room, target) == nullptr) {
    out.push_back({uid, error_frame(ERR_NO_MEMBER)});
    return out;
  }
  // The target is removed and told before rotate, so it never receives the new community, key or
  // code.
  std::erase_if(room->members, [&](const Member& m) { return m.uid == target; });
  member_of_.erase(target);
  out.push_back({target, proto::room_closed(room->id, proto::CLOSED_KICKED)});
  log_("device " + target + " kicked from room " + room->id);
  rotate(*room, now, out);
  return out;
}

// Limits presence to one broadcast per presence_interval per room. With an interval of 2 s and the
// last presence at 10 s, a change at 11 s is held until 12 s. Further changes before then only
// update the member.
Deliveries RoomBook::rtt(const std::string& uid, int ms, Clock::time_point now) {
  Deliveries out;
  auto it = member_of_.find(uid);
  if (it == member_of_.end()) {
    return out;
  }
  // rooms_.at and find_member rely on member_of_ naming only rooms that list the device.
  Room& room = rooms_.at(it->second);
  Member* member = find_member(room, uid);
  if (member->ping == ms) {
    return out;
  }
  member->ping = ms;
  if (room.presence_held) {
    return out;  // the held presence will carry it
  }
  if (now - room.last_presence >= settings_.presence_interval) {
    broadcast_presence(room, now, out);
  } else {
    room.presence_held = true;
    room.presence_due = room.last_presence + settings_.presence_interval;
    timers_.emplace(room.presence_due, Timer{Timer::Kind::PRESENCE, room.id, {}});
  }
  return out;
}

// Each disconnection schedules its own grace timer, and expire ignores any whose due time no
// longer matches the member's deadline, so only the latest counts. Nothing is sent.
Deliveries RoomBook::disconnected(const std::string& uid, Clock::time_point now) {
  auto it = member_of_.find(uid);
  if (it != member_of_.end()) {
    Room& room = rooms_.at(it->second);
    Member* member = find_member(room, uid);
    member->connected = false;
    member->deadline = now + (uid == room.owner ? settings_.owner_grace : settings_.member_grace);
    timers_.emplace(member->deadline, Timer{Timer::Kind::GRACE, room.id, uid});
  }
  return {};
}

// The pending grace timer stays in place; expire skips it because the member is connected again.
Deliveries RoomBook::reconnected(const std::string& uid, Clock::time_point /*now*/) {
  Deliveries out;
  auto it = member_of_.find(uid);
  if (it != member_of_.end()) {
    Room& room = rooms_.at(it->second);
    Member* member = find_member(room, uid);
    member->connected = true;
    grant(room, *member, out);
    out.push_back({uid, presence_frame(room)});
  }
  return out;
}

// The argument is first tried as an invite code after normalize_code, and otherwise taken as a
// room id.
Deliveries RoomBook::close_room(const std::string& room, Clock::time_point /*now*/, bool* found) {
  Deliveries out;
  std::string id = room;
  if (auto it = by_code_.find(proto::normalize_code(room)); it != by_code_.end()) {
    id = it->second;
  }
  Room* target = find_room(id);
  if (found != nullptr) {
    *found = target != nullptr;
  }
  if (target != nullptr) {
    close(*target, proto::CLOSED_ADMIN, {}, out);
  }
  return out;
}

// A banned owner's room is closed for everyone else. A banned member is dropped without a frame,
// and the rest get a new code, community and key.
Deliveries RoomBook::remove_banned(const std::string& uid, Clock::time_point now) {
  Deliveries out;
  auto it = member_of_.find(uid);
  if (it == member_of_.end()) {
    return out;
  }
  Room& room = rooms_.at(it->second);
  if (room.owner == uid) {
    close(room, proto::CLOSED_ADMIN, uid, out);
    return out;
  }
  // The banned device knew the key: the rest get a new one, as after a kick.
  std::erase_if(room.members, [&](const Member& m) { return m.uid == uid; });
  member_of_.erase(uid);
  rotate(room, now, out);
  return out;
}

// Takes due timers in time order, copying and erasing each one before acting, since acting closes
// rooms and removes members. A timer is stale and skipped when its room is gone. It is also
// skipped when presence is no longer held or a later due time replaced it. The same goes when the
// member is gone, connected, or disconnected again with a newer deadline.
Deliveries RoomBook::expire(Clock::time_point now) {
  Deliveries out;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const auto due = timers_.begin()->first;
    const Timer timer = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Room* room = find_room(timer.room_id);
    if (room == nullptr) {
      continue;
    }
    if (timer.kind == Timer::Kind::PRESENCE) {
      if (room->presence_held && room->presence_due == due) {
        broadcast_presence(*room, now, out);
      }
      continue;
    }
    Member* member = find_member(*room, timer.uid);
    if (member == nullptr || member->connected || member->deadline != due) {
      continue;  // came back, or left meanwhile
    }
    if (timer.uid == room->owner) {
      // An owner whose grace ran out closes the room; the owner itself gets no frame.
      close(*room, proto::CLOSED_OWNER_TIMEOUT, timer.uid, out);
    } else {
      log_("device " + timer.uid + " did not come back to room " + room->id);
      // The member gets its room_closed before remove_member tells the others through presence.
      out.push_back({timer.uid, proto::room_closed(room->id, CLOSED_MEMBER_TIMEOUT)});
      remove_member(*room, timer.uid, now, out);
    }
  }
  return out;
}

std::optional<Clock::time_point> RoomBook::next_deadline() const {
  if (timers_.empty()) {
    return std::nullopt;
  }
  return timers_.begin()->first;
}

std::optional<std::string> RoomBook::room_of(const std::string& uid) const {
  auto it = member_of_.find(uid);
  return it == member_of_.end() ? std::nullopt : std::optional(it->second);
}

// Sorted by room id so that listings do not follow hash order.
std::vector<RoomBook::RoomView> RoomBook::rooms() const {
  std::vector<RoomView> views;
  for (const auto& [id, room] : rooms_) {
    RoomView view{id, room.code, room.owner, {}};
    for (const auto& m : room.members) {
      view.members.push_back({m.uid, overlay_address(m.host), m.ping, m.connected});
    }
    views.push_back(std::move(view));
  }
  std::sort(views.begin(), views.end(),
            [](const RoomView& a, const RoomView& b) { return a.room_id < b.room_id; });
  return views;
}

// The ids come in no particular order; clearing them means each change is reported once.
std::vector<std::string> RoomBook::take_changed() {
  std::vector<std::string> ids(changed_.begin(), changed_.end());
  changed_.clear();
  return ids;
}

std::optional<SavedRoom> RoomBook::saved(const std::string& room_id) const {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) {
    return std::nullopt;
  }
  const Room& room = it->second;
  SavedRoom out{room.id, room.code, room.community, room.key, room.owner, {}};
  for (const auto& m : room.members) {
    out.members.push_back({m.uid, m.host});
  }
  return out;
}

std::vector<std::string> RoomBook::room_ids() const {
  std::vector<std::string> ids;
  ids.reserve(rooms_.size());
  for (const auto& [id, room] : rooms_) {
    ids.push_back(id);
  }
  return ids;
}

// A saved room is taken only when it clashes with nothing already live and its members are well
// formed. That means non-empty uids that are unique and in no other room, distinct hosts from 1 to
// 65534, and the owner among them.
std::size_t RoomBook::restore(const std::vector<SavedRoom>& saved_rooms, Clock::time_point now) {
  std::size_t taken = 0;
  for (const auto& saved_room : saved_rooms) {
    std::unordered_set<std::string> uids;
    std::unordered_set<unsigned> hosts;
    bool sound = !saved_room.id.empty() && !rooms_.contains(saved_room.id) &&
                 proto::normalize_code(saved_room.code) == saved_room.code &&
                 !by_code_.contains(saved_room.code) && !saved_room.community.empty() &&
                 !saved_room.key.empty() && !saved_room.members.empty();
    // Once sound is false, the && stops further inserts, though the loop still runs to the end.
    for (const auto& m : saved_room.members) {
      sound = sound && !m.uid.empty() && !member_of_.contains(m.uid) && uids.insert(m.uid).second &&
              m.host >= 1 && m.host <= 65534 && hosts.insert(m.host).second;
    }
    if (!sound || !uids.contains(saved_room.owner)) {
      // The id is cut to 32 characters so that a long saved id does not flood the log.
      log_("saved room " + saved_room.id.substr(0, 32) + " is malformed; not restored");
      continue;
    }
    Room& room = rooms_[saved_room.id];
    room.id = saved_room.id;
    room.code = saved_room.code;
    room.community = saved_room.community;
    room.key = saved_room.key;
    room.owner = saved_room.owner;
    room.last_presence = now - settings_.presence_interval;  // the first ping change goes out at once
    by_code_[room.code] = room.id;
    // Every member starts away, with a grace timer from now (owner_grace for the owner), so a
    // device that never returns is removed by expire.
    for (const auto& m : saved_room.members) {
      const auto grace = m.uid == room.owner ? settings_.owner_grace : settings_.member_grace;
      room.members.push_back(Member{m.uid, m.host, std::nullopt, false, now + grace});
      member_of_[m.uid] = room.id;
      timers_.emplace(now + grace, Timer{Timer::Kind::GRACE, room.id, m.uid});
    }
    ++taken;
  }
  return taken;
}

}  // namespace orvane::server
