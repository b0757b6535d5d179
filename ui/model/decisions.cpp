/*
 * Turns model state into what the window shows. It extracts a canonical code from invite text,
 * chooses the code field mode, the button action and the status badge, picks the shown address and
 * captions, maps skins and ping values to names, and splits an IPv4 address into octets. Nothing
 * here keeps state. Codes are validated through protocol::normalize_code, whose empty result means
 * invalid. Two private helpers strip a character from both ends and cut text at a character.
 */
#include "ui/model/decisions.h"

#include <algorithm>

#include "common/text.h"

namespace orvane::ui {

namespace {

// Removes every repeat of c at both ends, so "\"\"x\"" becomes "x".
std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == c) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view cut_at(std::string_view text, char c) {
  const auto at = text.find(c);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

std::string invite_link(std::string_view code) {
  const std::string normal = protocol::normalize_code(code);
  return normal.empty() ? std::string() : INVITE_URL + normal;
}

std::string code_from_text(std::string_view text) {
  text = strip_char(strip_char(trim(text), '"'), '\'');
  text = cut_at(cut_at(text, '?'), '#');
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  const auto slash = text.rfind('/');
  if (slash != std::string_view::npos) {
    text.remove_prefix(slash + 1);
  }
  return protocol::normalize_code(text);
}

// Priority order: entering wins, then outside a room an available update beats join, and inside a
// room copy needs a code, otherwise idle.
std::string_view code_field_mode(bool in_room, bool has_code, bool entering, bool update_ready) {
  if (entering) {
    return CODE_BUSY;
  }
  if (!in_room) {
    return update_ready ? CODE_UPDATE : CODE_JOIN;
  }
  return has_code ? CODE_COPY : CODE_IDLE;
}

// The checks run in order: in a room, leave; entering, wait; blank input, create; otherwise join
// or bad, depending on whether the code normalizes.
std::string_view button_action(bool in_room, bool entering, std::string_view typed) {
  if (in_room) {
    return BTN_LEAVE;
  }
  if (entering) {
    return BTN_WAIT;
  }
  if (trim(typed).empty()) {
    return BTN_CREATE;
  }
  return protocol::normalize_code(typed).empty() ? BTN_BAD : BTN_JOIN;
}

std::vector<protocol::Member> without_self(const std::vector<protocol::Member>& members,
                                           std::string_view my_uid) {
  std::vector<protocol::Member> others;
  // Every member whose uid equals my_uid is removed, duplicates included. With an empty my_uid,
  // members with an empty uid are the ones dropped.
  std::copy_if(members.begin(), members.end(), std::back_inserter(others),
               [my_uid](const protocol::Member& m) { return m.uid != my_uid; });
  return others;
}

bool mesh_ready(std::string_view overlay_ip, bool mesh_live) {
  return !overlay_ip.empty() && mesh_live;
}

bool badge_ready(bool ready, bool landing) {
  return ready && !landing;
}

bool is_connecting(bool in_room, bool entering, bool ready) {
  // Connecting covers both the entering phase and a room whose mesh is not ready yet.
  return entering || (in_room && !ready);
}

Badge status_badge(std::string_view conn_state, bool in_room, bool entering, bool ready, bool error) {
  // Error outranks everything. Outside a room, any conn_state other than "disconnected" shows the
  // lobby badge.
  if (error) {
    return STATUS_ERROR;
  }
  if (entering) {
    return STATUS_CONNECTING;
  }
  if (in_room) {
    return ready ? STATUS_IN_ROOM : STATUS_CONNECTING;
  }
  return conn_state == CONN_DISCONNECTED ? STATUS_OFFLINE : STATUS_IN_LOBBY;
}

std::string ip_to_show(bool in_room, std::string_view overlay_ip, std::string_view real_ip, bool ready) {
  // The overlay address is shown only in a room with a ready mesh; otherwise the real address is
  // shown, which may be empty.
  return std::string(in_room && ready ? overlay_ip : real_ip);
}

std::string members_caption(int total, bool in_room) {
  if (!in_room) {
    return "вы не в комнате";
  }
  // The user counts as present, so a total of 0 still reads "в комнате: 1".
  return "в комнате: " + std::to_string(std::max(total, 1));
}

std::string_view skin_of_title(std::string_view title) {
  title = trim(title);
  for (const auto& entry : SKIN_TITLES) {
    if (entry.title == title) {
      return entry.skin;
    }
  }
  return SKIN_DEFAULT;
}

std::string_view clean_skin(std::string_view value) {
  std::string word(trim(value));
  // Only ASCII letters are lowercased: "XP" becomes "xp". Anything that is not a known skin falls
  // back to the default.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto skin : SKINS) {
    if (skin == word) {
      return skin;
    }
  }
  return SKIN_DEFAULT;
}

int corner_radius(std::string_view skin) {
  const std::string_view clean = clean_skin(skin);
  for (const auto& entry : CORNER_RADII) {
    if (entry.skin == clean) {
      return entry.radius;
    }
  }
  // A skin without an entry gets the first entry's radius, 20.
  return CORNER_RADII.front().radius;
}

std::string_view ping_bucket(std::optional<double> ms) {
  if (!ms) {
    return "";
  }
  // The boundaries belong to the upper bucket: 80 gives "80-160", 160 gives "160-999".
  if (*ms < 80) {
    return "0-80";
  }
  if (*ms < 160) {
    return "80-160";
  }
  return "160-999";
}

std::string_view ping_tooltip(std::optional<double> ms) {
  if (!ms) {
    return "нет данных";
  }
  if (*ms < 80) {
    return "хорошее соединение";
  }
  if (*ms < 160) {
    return "среднее соединение";
  }
  return "высокий пинг";
}

std::optional<Octets> parse_octets(std::string_view text) {
  text = trim(cut_at(text, '/'));
  Octets octets;
  std::size_t part = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // The length is checked before stoi, so stoi only ever sees at most three digits and cannot
    // overflow.
    if (part >= octets.size() || piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(piece)) > 255) {
      return std::nullopt;
    }
    octets[part++] = std::string(piece);
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  if (part != octets.size()) {
    return std::nullopt;
  }
  return octets;
}

}  // namespace orvane::ui
