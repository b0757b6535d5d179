#pragma once

// Interface policy as pure functions: no widgets, no state, no Qt. The window, the members
// panel and start-up render what these decide.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/settings.h"
#include "client/modules/protocol.h"

namespace orvane::ui {

// Code field modes.
inline constexpr std::string_view CODE_JOIN = "join";
inline constexpr std::string_view CODE_BUSY = "busy";
inline constexpr std::string_view CODE_COPY = "copy";
inline constexpr std::string_view CODE_IDLE = "idle";
inline constexpr std::string_view CODE_UPDATE = "update";

// Actions of the circular button.
inline constexpr std::string_view BTN_LEAVE = "leave";
inline constexpr std::string_view BTN_WAIT = "wait";
inline constexpr std::string_view BTN_JOIN = "join";
inline constexpr std::string_view BTN_CREATE = "create";
inline constexpr std::string_view BTN_BAD = "bad";

// Text of the placeholder row of an empty members list.
inline constexpr std::string_view NOBODY_ELSE = "кроме вас никого";

// (value of the badge's `State` property, badge text)
using Badge = std::pair<std::string_view, std::string_view>;
inline constexpr Badge STATUS_CONNECTING = {"creating", "ПОДКЛЮЧЕНИЕ"};
inline constexpr Badge STATUS_ERROR = {"error", "ОШИБКА"};
inline constexpr Badge STATUS_IN_ROOM = {"inRoom", "В КОМНАТЕ"};
// Badge outside a room, by connection state.
inline constexpr Badge STATUS_OFFLINE = {"offline", "НЕ В СЕТИ"};
inline constexpr Badge STATUS_IN_LOBBY = {"inLobby", "В ЛОББИ"};

// Connection states of the model's `conn_state`.
inline constexpr std::string_view CONN_LOBBY = "lobby";
inline constexpr std::string_view CONN_DISCONNECTED = "disconnected";

// Custom URL scheme of invite links: "orvane://join/" + code.
inline constexpr std::string_view INVITE_SCHEME = "orvane";
// Base of invite web links: "https://" + web host + "/j/".
inline const std::string INVITE_URL = std::string("https://") + settings::INVITE_WEB_HOST + "/j/";

// Skins.
inline constexpr std::string_view SKIN_DEFAULT = "orvane";
inline constexpr std::array<std::string_view, 2> SKINS = {"orvane", "xp"};
struct SkinTitle {
  std::string_view skin;
  std::string_view title;
};
inline constexpr std::array<SkinTitle, 2> SKIN_TITLES = {{{"orvane", "Orvane"}, {"xp", "Windows XP"}}};
struct SkinRadius {
  std::string_view skin;
  int radius;
};
inline constexpr std::array<SkinRadius, 2> CORNER_RADII = {{{"orvane", 20}, {"xp", 7}}};

// The invite web link of a code, or "" when the code is not valid.
std::string invite_link(std::string_view code);
// The canonical code in any invite text (web link, scheme link, bare code, quoted), or "".
// Never interprets a URL: only the last path segment counts.
std::string code_from_text(std::string_view text);

std::string_view code_field_mode(bool in_room, bool has_code, bool entering, bool update_ready = false);
std::string_view button_action(bool in_room, bool entering, std::string_view typed);

// The members without the own record; an empty uid stands for "none" on both sides.
std::vector<protocol::Member> without_self(const std::vector<protocol::Member>& members,
                                           std::string_view my_uid);

bool mesh_ready(std::string_view overlay_ip, bool mesh_live);
bool badge_ready(bool ready, bool landing);
bool is_connecting(bool in_room, bool entering, bool ready);
Badge status_badge(std::string_view conn_state, bool in_room, bool entering, bool ready, bool error = false);
std::string ip_to_show(bool in_room, std::string_view overlay_ip, std::string_view real_ip, bool ready);
std::string members_caption(int total, bool in_room);

std::string_view skin_of_title(std::string_view title);
std::string_view clean_skin(std::string_view value);
int corner_radius(std::string_view skin);

// ---- Ping dot and address animation helpers ----

// The `ping` property value of a measured ping: "", "0-80", "80-160" or "160-999".
std::string_view ping_bucket(std::optional<double> ms);
// The ping dot's tooltip for the same bucket.
std::string_view ping_tooltip(std::optional<double> ms);

// The four octets of an IPv4 address as written (a "/prefix" is dropped, blanks trimmed,
// leading zeros kept), or nullopt when the text is not an address.
using Octets = std::array<std::string, 4>;
std::optional<Octets> parse_octets(std::string_view text);

}  // namespace orvane::ui
