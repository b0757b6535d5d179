/*
 * Builds and reads the JSON frames exchanged with the control-plane server. Builders fill an
 * ordered object with `type` first and the other fields in a fixed order. Readers do not throw on
 * bad input: any field that is absent or of the wrong type, or in a frame that is not an object,
 * falls back to "" or nullopt. The server-side builders and readers use the same field names, so a
 * frame written by one side parses with the other side's reader.
 */
#include "client/modules/protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::protocol {

OutFrame auth(const std::string& token, const std::string& app_version) {
  OutFrame f;
  f["type"] = "auth";
  f["token"] = token;
  f["app_version"] = app_version;
  return f;
}

OutFrame create_room() {
  OutFrame f;
  f["type"] = "create_room";
  return f;
}

OutFrame join_code(const std::string& code) {
  OutFrame f;
  f["type"] = "join_code";
  f["code"] = code;
  return f;
}

OutFrame leave(const std::string& room_id) {
  OutFrame f;
  f["type"] = "leave";
  f["room_id"] = room_id;
  return f;
}

OutFrame kick(const std::string& room_id, const std::string& uid) {
  OutFrame f;
  f["type"] = "kick";
  f["room_id"] = room_id;
  f["uid"] = uid;
  return f;
}

OutFrame rtt(double ms) {
  OutFrame f;
  f["type"] = "rtt";
  // Cut toward zero before the cast: 12.9 becomes 12 and -0.4 becomes 0.
  f["ms"] = static_cast<long long>(std::trunc(ms));
  return f;
}

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A string member, or nullopt when absent or of another type.
std::optional<std::string> string_member(const InFrame& frame, const char* key) {
  // A frame that is an array, string or number yields nullopt, just like a missing key.
  if (!frame.is_object()) {
    return std::nullopt;
  }
  auto found = frame.find(key);
  if (found == frame.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::string string_or_empty(const InFrame& frame, const char* key) {
  return string_member(frame, key).value_or(std::string{});
}

std::optional<int> whole_number(const InFrame& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double number = value.get<double>();
  // Rejects NaN, infinities and values outside int so the cast below is defined; 3.7 gives 3 and
  // -2.5 gives -2.
  if (!std::isfinite(number) || number > std::numeric_limits<int>::max() ||
      number < std::numeric_limits<int>::min()) {
    return std::nullopt;
  }
  return static_cast<int>(std::trunc(number));
}

}  // namespace

std::string clean_code(std::string_view text) {
  // Trimming covers all ASCII whitespace at both ends, but inside the text only spaces and hyphens
  // are dropped: " ab-c\t9 " becomes "ABC\t9".
  auto begin = std::find_if_not(text.begin(), text.end(), is_ascii_space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), is_ascii_space).base();
  std::string cleaned;
  for (auto it = begin; it < end; ++it) {
    char c = *it;
    if (c == ' ' || c == '-') {
      continue;
    }
    // Only ASCII a–z is upper-cased; any other byte passes through for normalize_code to reject.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    cleaned.push_back(c);
  }
  return cleaned;
}

std::string normalize_code(std::string_view code) {
  std::string cleaned = clean_code(code);
  // Length is checked after cleaning: "ab3-xy7" cleans to "AB3XY7" and is accepted, while "ABC10Z"
  // has the right length but fails below because 1 and 0 are not in the alphabet.
  if (cleaned.size() != CODE_LEN) {
    return {};
  }
  for (char c : cleaned) {
    if (CODE_ALPHABET.find(c) == std::string_view::npos) {
      return {};
    }
  }
  return cleaned;
}

std::string frame_type(const InFrame& frame) {
  return string_or_empty(frame, "type");
}

AuthOk read_auth_ok(const InFrame& frame) {
  // uid stays optional so a caller can tell a missing uid from an empty one; ip defaults to "".
  return {string_member(frame, "uid"), string_or_empty(frame, "ip")};
}

RoomGrant read_room_grant(const InFrame& frame) {
  return {string_member(frame, "room_id"),     string_or_empty(frame, "join_code"),
          string_or_empty(frame, "community"), string_or_empty(frame, "key"),
          string_or_empty(frame, "your_ip"),   string_or_empty(frame, "supernode")};
}

RoomClosed read_room_closed(const InFrame& frame) {
  return {string_member(frame, "room_id"), string_or_empty(frame, "reason")};
}

std::vector<Member> read_members(const InFrame& array) {
  std::vector<Member> members;
  if (!array.is_array()) {
    return members;
  }
  // A record that is not an object has no uid and is skipped, so the lookup of "ping" below only
  // runs on objects.
  for (const auto& record : array) {
    auto uid = string_member(record, "uid");
    if (!uid) {
      continue;  // every record carries a uid; one without is not a member
    }
    Member m{*uid, string_or_empty(record, "ip"), std::nullopt};
    if (auto found = record.find("ping"); found != record.end()) {
      // A ping that is not a usable whole number leaves ping nullopt but keeps the member.
      m.ping = whole_number(*found);
    }
    members.push_back(std::move(m));
  }
  return members;
}

PresenceFrame read_presence(const InFrame& frame) {
  PresenceFrame p{string_member(frame, "room_id"), {}, string_member(frame, "owner_uid")};
  // Without an object or a "members" key the list stays empty; room_id and owner_uid are then
  // nullopt as well.
  if (frame.is_object()) {
    if (auto found = frame.find("members"); found != frame.end()) {
      p.members = read_members(*found);
    }
  }
  return p;
}

ErrorFrame read_error(const InFrame& frame) {
  return {string_or_empty(frame, "code"), string_or_empty(frame, "detail")};
}

OutFrame auth_ok(const std::string& uid, const std::string& ip) {
  OutFrame f;
  f["type"] = "auth_ok";
  f["uid"] = uid;
  f["ip"] = ip;
  return f;
}

OutFrame room_grant(const RoomGrant& grant) {
  OutFrame f;
  f["type"] = "room_grant";
  // An absent room_id is written as "", so the field is always present on the wire.
  f["room_id"] = grant.room_id.value_or(std::string{});
  f["join_code"] = grant.join_code;
  f["community"] = grant.community;
  f["key"] = grant.key;
  f["your_ip"] = grant.your_ip;
  f["supernode"] = grant.supernode;
  return f;
}

OutFrame room_closed(const std::string& room_id, const std::string& reason) {
  OutFrame f;
  f["type"] = "room_closed";
  f["room_id"] = room_id;
  f["reason"] = reason;
  return f;
}

OutFrame presence(const std::string& room_id, const std::vector<Member>& members,
                  const std::string& owner_uid) {
  OutFrame f;
  f["type"] = "presence";
  f["room_id"] = room_id;
  auto list = OutFrame::array();
  for (const auto& m : members) {
    OutFrame record;
    record["uid"] = m.uid;
    record["ip"] = m.ip;
    // The key is left out when the ping is unknown, matching read_members, which leaves ping
    // nullopt when the key is absent.
    if (m.ping) {
      record["ping"] = *m.ping;
    }
    list.push_back(std::move(record));
  }
  f["members"] = std::move(list);
  f["owner_uid"] = owner_uid;
  return f;
}

OutFrame error(const std::string& code, const std::string& detail) {
  OutFrame f;
  f["type"] = "error";
  f["code"] = code;
  f["detail"] = detail;
  return f;
}

AuthRequest read_auth(const InFrame& frame) {
  return {string_or_empty(frame, "token"), string_or_empty(frame, "app_version")};
}

std::string read_code(const InFrame& frame) {
  return string_or_empty(frame, "code");
}
std::string read_room_id(const InFrame& frame) {
  return string_or_empty(frame, "room_id");
}
std::string read_uid(const InFrame& frame) {
  return string_or_empty(frame, "uid");
}

std::optional<int> read_rtt_ms(const InFrame& frame) {
  if (!frame.is_object()) {
    return std::nullopt;
  }
  auto found = frame.find("ms");
  // Same truncation and range rules as member pings: "ms": 41.8 reads as 41; a string or a missing
  // key reads as nullopt.
  return found == frame.end() ? std::nullopt : whole_number(*found);
}

}  // namespace orvane::protocol
