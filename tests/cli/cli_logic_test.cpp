/*
 * Exercises the command-line layer's plain helpers with literal inputs and no network or process.
 * It covers argument parsing into options or an error, and the mapping of server error codes and
 * room-leaving reasons to exit codes. It also checks how the stage directory is found from the
 * program's directory. The last test folds presence, ping and path updates into a Status, then
 * renders it both as text lines and as JSON.
 */
#include "cli/cli_logic.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace orvane::cli {
namespace {

// Each accepted invite form normalises to the same upper-case code: a bare code, a lowercase code
// with spaces and a hyphen, a link with a trailing slash, query and fragment, a custom-scheme
// link, and a quoted code. "ABC123" parses but leaves the code empty, so the command refuses it
// later.
TEST(CliArgs, CommandsOptionsAndEveryInviteForm) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Command command;
    const char* code;
  };
  // Rows with ok false expect no options and a non-empty error. They cover a join with no code, no
  // arguments, an extra positional, an unknown flag before the command, a flag missing its value,
  // and a timeout of zero or with a unit suffix.
  const Case cases[] = {
      {{"create"}, true, Command::CREATE, ""},
      {{"join", "K7M2QX"}, true, Command::JOIN, "K7M2QX"},
      {{"join", " k7m-2qx "}, true, Command::JOIN, "K7M2QX"},
      {{"join", "https://orvane.net/j/K7M2QX"}, true, Command::JOIN, "K7M2QX"},
      {{"join", "https://orvane.net/j/k7m2qx/?from=chat#x"}, true, Command::JOIN, "K7M2QX"},
      {{"join", "orvane://join/K7M2QX"}, true, Command::JOIN, "K7M2QX"},
      {{"join", "\"K7M2QX\""}, true, Command::JOIN, "K7M2QX"},
      {{"join", "ABC123"}, true, Command::JOIN, ""},  // parsed; refused as a bad code
      {{"--help"}, true, Command::HELP, ""},
      {{"join"}, false, Command::HELP, ""},
      {{}, false, Command::HELP, ""},
      {{"create", "extra"}, false, Command::HELP, ""},
      {{"--bogus", "create"}, false, Command::HELP, ""},
      {{"create", "--data-dir"}, false, Command::HELP, ""},
      {{"create", "--connect-timeout", "0"}, false, Command::HELP, ""},
      {{"create", "--connect-timeout", "5s"}, false, Command::HELP, ""},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse_args(c.args);
    std::string name;
    // The joined arguments are streamed after each assertion, so a failing row names itself in the
    // output.
    for (const auto& a : c.args) {
      name += a + " ";
    }
    // ASSERT stops the row here, because dereferencing empty options on the next lines would be
    // undefined.
    ASSERT_EQ(parsed.options.has_value(), c.ok) << name;
    if (c.ok) {
      EXPECT_EQ(parsed.options->command, c.command) << name;
      EXPECT_EQ(parsed.options->code, c.code) << name;
    } else {
      EXPECT_FALSE(parsed.error.empty()) << name;
    }
  }
  // Global options given before the command all take effect, and the timeout "7" becomes the
  // integer 7 seconds.
  const Parsed full = parse_args({"--json", "--data-dir", "/tmp/d", "--connect-timeout", "7", "create"});
  ASSERT_TRUE(full.options);
  EXPECT_TRUE(full.options->json);
  EXPECT_EQ(full.options->data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_EQ(full.options->connect_timeout_sec, 7);
}

TEST(CliExit, CodesForErrorsAndWaysOutOfARoom) {
  EXPECT_EQ(exit_for_error("bad_code", true), EXIT_BAD_CODE);
  // The second argument says whether a request is pending: these refusal codes give EXIT_REFUSED
  // only then, and nullopt otherwise.
  for (const char* code : {"rate", "no_ip", "room_full", "need_update", "server_busy"}) {
    EXPECT_EQ(exit_for_error(code, true), EXIT_REFUSED) << code;
    EXPECT_EQ(exit_for_error(code, false), std::nullopt) << code;  // nothing pending: not an answer
  }
  // "not_owner" maps to no exit code even while a request is pending.
  EXPECT_EQ(exit_for_error("not_owner", true), std::nullopt);
  // Losing the session, by being replaced or by a device ban, ends the process as unreachable with
  // no request pending.
  EXPECT_EQ(exit_for_error("replaced", false), EXIT_UNREACHABLE);
  EXPECT_EQ(exit_for_error("banned_device", false), EXIT_UNREACHABLE);
  EXPECT_EQ(exit_for_room_left("leave"), EXIT_LEFT);
  EXPECT_EQ(exit_for_room_left("shutdown"), EXIT_LEFT);
  EXPECT_EQ(exit_for_room_left("kicked"), EXIT_KICKED);
  // Every reason other than leave, shutdown and kicked, including the empty string, counts as the
  // room being closed.
  for (const char* reason : {"owner_left", "owner_timeout", "empty", "admin_closed", ""}) {
    EXPECT_EQ(exit_for_room_left(reason), EXIT_CLOSED) << reason;
  }
  // Every documented code is in the help text.
  const std::string help = help_text();
  // The loop assumes the exit constants run contiguously from EXIT_LEFT to EXIT_CLOSED. Each one
  // must appear in the help as its own line: two spaces, the number, two spaces.
  for (int code = EXIT_LEFT; code <= EXIT_CLOSED; ++code) {
    EXPECT_NE(help.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
  }
}

// The first layout is an installed tree whose own directory holds bin/n2n. The second is a program
// under build/cli that finds its sibling build/stage. A directory with neither gives nullopt.
TEST(CliStage, FoundBesideTheProgramOrInTheBuildTreesStage) {
  testing::TempDir tmp;
  const auto root = tmp.path();
  std::filesystem::create_directories(root / "installed" / "bin" / "n2n");
  std::filesystem::create_directories(root / "build" / "cli");
  std::filesystem::create_directories(root / "build" / "stage" / "bin" / "n2n");
  std::filesystem::create_directories(root / "bare");
  EXPECT_EQ(find_stage_dir(root / "installed"), root / "installed");
  EXPECT_EQ(find_stage_dir(root / "build" / "cli"), root / "build" / "stage");
  EXPECT_EQ(find_stage_dir(root / "bare"), std::nullopt);
}

TEST(CliStatus, MembersKeepTheirMeasurementsAcrossPresence) {
  Status s;
  s.uid = "u-me";
  // The entry whose uid equals s.uid is dropped. The "/16" suffix is stripped from addresses, and
  // the third field is the server ping.
  apply_presence(s, {{"u-me", "100.64.0.7/16", 3}, {"u-2", "100.64.0.8/16", 40}});
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].ip, "100.64.0.8");
  apply_ping(s, "u-2", 12);
  apply_path(s, "u-2", false);
  apply_ping(s, "u-gone", 1);  // not a member: ignored
  // After a second presence update, u-2 keeps ping 12 and direct false, while its server ping
  // moves to 41. The new u-3 has no prefix to strip and starts with no path.
  apply_presence(s, {{"u-me", "100.64.0.7/16", 3}, {"u-2", "100.64.0.8/16", 41}, {"u-3", "100.64.0.9", {}}});
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].ping, 12);
  EXPECT_EQ(s.members[0].direct, false);
  EXPECT_EQ(s.members[0].server_ping, 41);
  EXPECT_EQ(s.members[1].direct, std::nullopt);

  s.link = "online";
  s.room = "r1";
  s.code = "K7M2QX";
  s.owner = "u-me";
  s.mesh = "up";
  s.address = "100.64.0.7";
  // The output is one header line plus one line per member. The header marks ownership because
  // owner equals uid, direct false renders as RELAY, and a missing ping or path renders as a dash.
  const auto lines = status_lines(s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      "связь: online | комната: K7M2QX (вы владелец) | приглашение: https://orvane.net/j/K7M2QX | сеть: up "
      "100.64.0.7");
  EXPECT_EQ(lines[1], "  u-2  100.64.0.8  пинг 12 мс  RELAY");
  EXPECT_EQ(lines[2], "  u-3  100.64.0.9  пинг — (сервер)  —");

  // In the JSON, missing measurements appear as null rather than being left out.
  const auto json = nlohmann::json::parse(status_json(s));
  EXPECT_EQ(json["event"], "status");
  EXPECT_EQ(json["code"], "K7M2QX");
  EXPECT_EQ(json["invite"], "https://orvane.net/j/K7M2QX");
  EXPECT_EQ(json["ip"], "100.64.0.7");
  EXPECT_EQ(json["members"][0]["path"], "RELAY");
  EXPECT_EQ(json["members"][0]["ping"], 12);
  EXPECT_TRUE(json["members"][1]["path"].is_null());
  EXPECT_TRUE(json["members"][1]["ping"].is_null());

  // Ping and path are cleared, but the server-reported ping survives.
  clear_measurements(s);
  EXPECT_EQ(s.members[0].ping, std::nullopt);
  EXPECT_EQ(s.members[0].direct, std::nullopt);
  EXPECT_EQ(s.members[0].server_ping, 41);
}

}  // namespace
}  // namespace orvane::cli
