#pragma once

// The headless front end's decisions, free of I/O: arguments, exit codes, status rendering.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/grant.h"
#include "client/modules/module_events.h"

namespace orvane::cli {

// Exit codes a script can rely on.
inline constexpr int EXIT_LEFT = 0;         // was in a room (or asked for one) and left on request
inline constexpr int EXIT_ERROR = 1;        // anything else went wrong (data directory, setup)
inline constexpr int EXIT_USAGE = 2;        // bad arguments
inline constexpr int EXIT_BAD_CODE = 3;     // the code or link is malformed or leads to no room
inline constexpr int EXIT_REFUSED = 4;      // the server refused the request (full, rate, ...)
inline constexpr int EXIT_UNREACHABLE = 5;  // the server did not answer in time, or stopped us
inline constexpr int EXIT_EDGE_FAILED = 6;  // the overlay daemon could not be raised
inline constexpr int EXIT_KICKED = 7;       // the owner removed this device
inline constexpr int EXIT_CLOSED = 8;       // the room was closed (owner left, empty, admin)

enum class Command { CREATE, JOIN, HELP };

struct Options {
  Command command = Command::HELP;
  std::string code;  // JOIN: the canonical code taken from the given text
  std::optional<std::filesystem::path> data_dir;
  bool json = false;
  int connect_timeout_sec = 30;
};

struct Parsed {
  std::optional<Options> options;
  std::string error;  // set when options is empty
};

// Parses argv (without the program name). A join text is any invite form the window accepts.
Parsed parse_args(const std::vector<std::string>& args);
std::string help_text();

// The exit code for an Error event that answers a pending request, or nullopt when it does not.
std::optional<int> exit_for_error(std::string_view code, bool joining);
// The exit code for the room being left with `reason` (RoomLeft).
int exit_for_room_left(std::string_view reason);

// Where the staged tree with bin/n2n is: beside the executable (an installed copy), or the
// build tree's stage/ next to the executable's folder (build/<dir>/cli/orvane-cli); nullopt
// when neither holds it.
std::optional<std::filesystem::path> find_stage_dir(const std::filesystem::path& exe_dir);

struct MemberStatus {
  std::string uid;
  std::string ip;                  // without mask
  std::optional<int> ping;         // measured over the overlay
  std::optional<int> server_ping;  // the member's own round trip to the server
  std::optional<bool> direct;      // none until the edge reports a path
  bool operator==(const MemberStatus&) const = default;
};

// Everything the status lines show.
struct Status {
  std::string link = "offline";
  std::string uid;
  std::string room;
  std::string code;
  std::string mesh = "down";
  std::string address;
  std::string owner;
  std::vector<MemberStatus> members;  // the others
  bool operator==(const Status&) const = default;
};

// Applies the presence's members (without this device), keeping measured values of members
// that stay.
void apply_presence(Status& status, const std::vector<Member>& members);
void apply_ping(Status& status, const std::string& uid, std::optional<int> ms);
void apply_path(Status& status, const std::string& uid, bool direct);
// Drops every measured ping and path (the mesh is no longer up).
void clear_measurements(Status& status);

// "P2P", "RELAY" or "—".
std::string path_label(const std::optional<bool>& direct);
// Human lines: one for link, room and mesh, one per member.
std::vector<std::string> status_lines(const Status& status);
// One JSON object (one line) with "event":"status" and every field.
std::string status_json(const Status& status);

}  // namespace orvane::cli
