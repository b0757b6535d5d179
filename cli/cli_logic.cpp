/*
 * Turns the command line into Options, maps server error codes and room-leave reasons to the
 * documented exit codes, finds the staged n2n tree, and keeps and renders the Status the headless
 * client prints. Status changes in place: apply_presence rebuilds the member list from each
 * presence and carries over the measured ping and path of members that stay, apply_ping and
 * apply_path fill those measurements by uid, and clear_measurements drops them. status_lines and
 * status_json render the same Status either as human lines or as one JSON line.
 */
#include "cli/cli_logic.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "client/modules/protocol.h"
#include "ui/model/decisions.h"

namespace orvane::cli {

namespace {

// Accepts only text that is entirely a decimal number greater than zero. Example: "30" gives 30,
// while "30s", "0", "-5", "" and values beyond int give nullopt.
std::optional<int> positive_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// A measured value prints as "12 мс", and a missing one as a dash.
std::string ms_text(const std::optional<int>& ms) {
  return ms ? std::to_string(*ms) + " мс" : "—";
}

}  // namespace

// Options and positional words may come in any order. --help returns as soon as it is reached, so
// an error earlier in the list still wins.
Parsed parse_args(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument whatever it is. Example: "--data-dir --json" uses "--json" as the
    // directory.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        return std::nullopt;
      }
      (void)name;
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.command = Command::HELP;
      return {options, ""};
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--data-dir") {
      const auto dir = value(arg);
      if (!dir || dir->empty()) {
        return {std::nullopt, "--data-dir needs a directory"};
      }
      options.data_dir = std::filesystem::path(*dir);
    } else if (arg == "--connect-timeout") {
      const auto text = value(arg);
      const auto seconds = text ? positive_int(*text) : std::nullopt;
      if (!seconds) {
        return {std::nullopt, "--connect-timeout needs a number of seconds"};
      }
      options.connect_timeout_sec = *seconds;
    } else if (arg.starts_with("--")) {
      return {std::nullopt, "unknown option " + arg};
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) {
    return {std::nullopt, "a command is needed: create or join"};
  }
  // Only "create" on its own or "join" followed by exactly one word are accepted; anything else is
  // a usage error.
  if (positional[0] == "create" && positional.size() == 1) {
    options.command = Command::CREATE;
  } else if (positional[0] == "join" && positional.size() == 2) {
    options.command = Command::JOIN;
    options.code = ui::code_from_text(positional[1]);  // "" when malformed: refused later
  } else {
    return {std::nullopt, "usage: orvane-cli create | orvane-cli join CODE-or-invite-link"};
  }
  return {options, ""};
}

std::string help_text() {
  return R"(Usage: orvane-cli [options] create
       orvane-cli [options] join CODE-or-invite-link

Headless Orvane client: creates or joins a room, raises the virtual LAN and prints status
lines until the room is left. Needs root (or CAP_NET_ADMIN) for the tun interface.

  join accepts a code (K7M2QX, k7m-2qx), an invite link (https://orvane.net/j/K7M2QX) or a
  scheme link (orvane://join/K7M2QX), also quoted.

Options:
  --data-dir DIR          identity and logs (default: the window's per-user directory)
  --json                  one JSON object per line and state change instead of status lines
  --connect-timeout SEC   how long to wait for the server and its answer (default 30)
  --help                  this text

Typed commands (one per line on standard input):
  leave                   leave the room and exit (also Ctrl-C or SIGTERM)
  kick UID                remove a member (the room's owner only)
  status                  print the status again

Environment: ORVANE_ENDPOINT selects the control-plane server (http(s)://host[:port]).

Exit codes:
  0  left the room on request (leave, Ctrl-C, SIGTERM)
  1  other failure (data directory, start-up)
  2  bad arguments
  3  bad code: malformed, or no room has it
  4  the server refused the request (room full, rate limit, no address, update needed, busy)
  5  server unreachable: no connection or no answer in time, or this session was replaced
     or the device banned
  6  the virtual network could not be raised (edge failed)
  7  kicked by the room's owner
  8  the room was closed (owner left or did not return, room empty, administrator)
)";
}

std::optional<int> exit_for_error(std::string_view code, bool joining) {
  // A replaced session or banned device always exits with 5, whether or not a join is pending.
  if (code == protocol::ERR_REPLACED || code == protocol::ERR_BANNED_DEVICE) {
    return EXIT_UNREACHABLE;
  }
  // Any other code matters only while joining and only if it is listed in JOIN_ERRORS. A bad code
  // gives 3 and the rest give 4; main passes joining as "request sent and not yet in a room".
  if (!joining || !protocol::JOIN_ERRORS.contains(std::string(code))) {
    return std::nullopt;
  }
  return code == protocol::ERR_BAD_CODE ? EXIT_BAD_CODE : EXIT_REFUSED;
}

int exit_for_room_left(std::string_view reason) {
  // "leave" and "shutdown" give 0, and a kick gives 7. Any other reason, including one not known
  // here, gives 8.
  if (reason == "leave" || reason == "shutdown") {
    return EXIT_LEFT;
  }
  return reason == protocol::CLOSED_KICKED ? EXIT_KICKED : EXIT_CLOSED;
}

// Tries exe_dir first, then the stage folder beside its parent. Example: for build/rel/cli it
// checks build/rel/cli/bin/n2n, then build/rel/stage/bin/n2n. An error while checking counts as
// not found.
std::optional<std::filesystem::path> find_stage_dir(const std::filesystem::path& exe_dir) {
  std::error_code error;
  for (const auto& candidate : {exe_dir, exe_dir.parent_path() / "stage"}) {
    if (std::filesystem::is_directory(candidate / "bin" / "n2n", error)) {
      return candidate;
    }
  }
  return std::nullopt;
}

void apply_presence(Status& status, const std::vector<Member>& members) {
  std::vector<MemberStatus> next;
  for (const auto& m : ui::without_self(members, status.uid)) {
    MemberStatus entry{m.uid, m.ip.substr(0, m.ip.find('/')), std::nullopt, m.ping, std::nullopt};
    const auto old = std::find_if(status.members.begin(), status.members.end(),
                                  [&](const MemberStatus& s) { return s.uid == m.uid; });
    // A member that stays keeps its overlay ping and path, and a new member starts with neither.
    if (old != status.members.end()) {
      entry.ping = old->ping;
      entry.direct = old->direct;
    }
    next.push_back(std::move(entry));
  }
  // Members missing from this presence are dropped along with their measurements, and the order
  // follows the presence.
  status.members = std::move(next);
}

// A uid that is not in the list changes nothing.
void apply_ping(Status& status, const std::string& uid, std::optional<int> ms) {
  for (auto& m : status.members) {
    if (m.uid == uid) {
      m.ping = ms;
    }
  }
}

void apply_path(Status& status, const std::string& uid, bool direct) {
  for (auto& m : status.members) {
    if (m.uid == uid) {
      m.direct = direct;
    }
  }
}

void clear_measurements(Status& status) {
  for (auto& m : status.members) {
    m.ping.reset();
    m.direct.reset();
  }
}

std::string path_label(const std::optional<bool>& direct) {
  if (!direct) {
    return "—";
  }
  return *direct ? "P2P" : "RELAY";
}

// The owner marker shows only when this device's uid is known and equals the owner.
std::vector<std::string> status_lines(const Status& s) {
  std::string head = "связь: " + s.link;
  if (!s.room.empty()) {
    head += " | комната: " + s.code + (s.owner == s.uid && !s.uid.empty() ? " (вы владелец)" : "");
    head += " | приглашение: " + ui::invite_link(s.code);
  } else {
    head += " | вне комнаты";
  }
  head += " | сеть: " + s.mesh + (s.address.empty() ? "" : " " + s.address);
  std::vector<std::string> lines = {head};
  for (const auto& m : s.members) {
    // Prefers the overlay ping. Without one it shows the member's server ping tagged "(сервер)",
    // and a dash if neither is known.
    lines.push_back("  " + m.uid + "  " + (m.ip.empty() ? "—" : m.ip) + "  пинг " +
                    (m.ping ? ms_text(m.ping) : ms_text(m.server_ping) + " (сервер)") + "  " +
                    path_label(m.direct));
  }
  return lines;
}

std::string status_json(const Status& s) {
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  // Missing values become JSON null.
  auto optional_int = [](const std::optional<int>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  for (const auto& m : s.members) {
    members.push_back({{"uid", m.uid},
                       {"ip", m.ip},
                       {"ping", optional_int(m.ping)},
                       {"server_ping", optional_int(m.server_ping)},
                       {"path", m.direct ? nlohmann::ordered_json(path_label(m.direct)) : nullptr}});
  }
  const nlohmann::ordered_json out = {
      {"event", "status"}, {"link", s.link}, {"uid", s.uid},
      {"room", s.room},    {"code", s.code}, {"invite", s.code.empty() ? "" : ui::invite_link(s.code)},
      {"owner", s.owner},  {"mesh", s.mesh}, {"ip", s.address},
      {"members", members}};
  // An indent of -1 keeps the object on one line, and the replace handler substitutes invalid
  // UTF-8 instead of throwing.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::cli
