#pragma once

// The one place that knows the names of fields on the wire between client and control-plane
// server. Plain C++ (nlohmann/json only): the server links it too, so both sides speak one
// vocabulary.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::protocol {

// Outgoing frames keep their keys in the documented order, `type` first.
using OutFrame = nlohmann::ordered_json;
using InFrame = nlohmann::json;

// ---- Frames the client sends ----
OutFrame auth(const std::string& token, const std::string& app_version);
OutFrame create_room();
OutFrame join_code(const std::string& code);
OutFrame leave(const std::string& room_id);
OutFrame kick(const std::string& room_id, const std::string& uid);
OutFrame rtt(double ms);  // cut toward zero

// ---- WebSocket close codes ----
inline constexpr int WS_BAD_FRAME = 4400;
inline constexpr int WS_AUTH_REJECT = 4401;
inline constexpr int WS_DEVICE_BANNED = 4403;
inline constexpr int WS_REPLACED = 4409;
inline constexpr int WS_RATE = 4429;
inline constexpr int WS_ABNORMAL = 1006;
// After these the client never reconnects.
inline const std::set<int> NO_RECONNECT = {WS_REPLACED, WS_DEVICE_BANNED};

// ---- Error codes ----
inline constexpr const char* ERR_RATE = "rate";
inline constexpr const char* ERR_NO_IP = "no_ip";
inline constexpr const char* ERR_BAD_CODE = "bad_code";
inline constexpr const char* ERR_ROOM_FULL = "room_full";
inline constexpr const char* ERR_NEED_UPDATE = "need_update";
inline constexpr const char* ERR_SERVER_BUSY = "server_busy";
inline constexpr const char* ERR_REPLACED = "replaced";
inline constexpr const char* ERR_BANNED_DEVICE = "banned_device";
inline constexpr const char* ERR_REGISTER = "register";
// Server codes that answer a pending create or join.
inline const std::set<std::string> JOIN_ERRORS = {ERR_RATE,      ERR_NO_IP,       ERR_BAD_CODE,
                                                  ERR_ROOM_FULL, ERR_NEED_UPDATE, ERR_SERVER_BUSY};

// ---- Room-closed reasons ----
inline constexpr const char* CLOSED_KICKED = "kicked";
inline constexpr const char* CLOSED_OWNER_LEFT = "owner_left";
inline constexpr const char* CLOSED_OWNER_TIMEOUT = "owner_timeout";
inline constexpr const char* CLOSED_EMPTY = "empty";
inline constexpr const char* CLOSED_ADMIN = "admin_closed";

// ---- Invite code ----
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_LEN = 6;
// Trims, upper-cases, drops spaces and hyphens; never rejects anything.
std::string clean_code(std::string_view text);
// The canonical code, or "" when the input is not six symbols of the alphabet.
std::string normalize_code(std::string_view code);

// ---- Incoming frames, with their defaults for absent fields ----
struct Member {
  std::string uid;
  std::string ip;           // may carry "/prefix"; may be empty
  std::optional<int> ping;  // ms, the member's own round trip to the server
  bool operator==(const Member&) const = default;
};

// `type` of a frame, "" when absent or not a string.
std::string frame_type(const InFrame& frame);

struct AuthOk {
  std::optional<std::string> uid;
  std::string ip;
};
struct RoomGrant {
  std::optional<std::string> room_id;
  std::string join_code;
  std::string community;
  std::string key;
  std::string your_ip;
  std::string supernode;
};
struct RoomClosed {
  std::optional<std::string> room_id;
  std::string reason;
};
struct PresenceFrame {
  std::optional<std::string> room_id;
  std::vector<Member> members;
  std::optional<std::string> owner_uid;
};
struct ErrorFrame {
  std::string code;
  std::string detail;
};

AuthOk read_auth_ok(const InFrame& frame);
RoomGrant read_room_grant(const InFrame& frame);
RoomClosed read_room_closed(const InFrame& frame);
PresenceFrame read_presence(const InFrame& frame);
ErrorFrame read_error(const InFrame& frame);
std::vector<Member> read_members(const InFrame& array);

// ---- The server's side of the same vocabulary ----
OutFrame auth_ok(const std::string& uid, const std::string& ip);
OutFrame room_grant(const RoomGrant& grant);
OutFrame room_closed(const std::string& room_id, const std::string& reason);
OutFrame presence(const std::string& room_id, const std::vector<Member>& members,
                  const std::string& owner_uid);
OutFrame error(const std::string& code, const std::string& detail);

// Client frames as the server reads them.
struct AuthRequest {
  std::string token;
  std::string app_version;
};
AuthRequest read_auth(const InFrame& frame);
std::string read_code(const InFrame& frame);     // "join_code"
std::string read_room_id(const InFrame& frame);  // "leave", "kick"
std::string read_uid(const InFrame& frame);      // "kick"
std::optional<int> read_rtt_ms(const InFrame& frame);

// Types each side sends.
inline constexpr std::array<std::string_view, 6> CLIENT_FRAME_TYPES = {"auth",  "create_room", "join_code",
                                                                       "leave", "kick",        "rtt"};

}  // namespace orvane::protocol
