/*
 * Tests the shell helpers that run before and around the main window. They cover invite codes read
 * from arguments and kept in a pending file, removal of old-version files, and the single-instance
 * lock with its local socket. They also cover the pkexec relaunch, the scheduler-task check used
 * for elevation, and per-interface traffic counters. Pure helpers get injected environment
 * lookups, loggers and a fake command runner. Two tests start the real program binary under a
 * temporary home and drive it through the Qt event loop, one of them against a test server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/qt_wait.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "ui/shell/elevation.h"
#include "ui/shell/iface_counters.h"
#include "ui/shell/invites.h"
#include "ui/shell/single_instance.h"
#include "ui/shell/startup_files.h"
#include "update/install.h"

namespace orvane::shell {
namespace {

using orvane::testing::TempDir;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream
// fails.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns nullopt for any name not in the map, so a variable set to an empty string stays distinct
// from an unset one.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

TEST(Invites, TheFirstCodeAmongTheArgumentsWins) {
  struct Case {
    std::vector<std::string> argv;
    std::string code;
  };
  // Qt options and their values are skipped, a join link or a bare code is accepted, the code
  // comes back upper-cased with dashes, quotes and spaces removed, and a link to an unexpected
  // host yields nothing.
  const Case cases[] = {
      {{"orvane"}, ""},
      {{"orvane", "-platform", "offscreen", "-style", "fusion", "https://orvane.net/j/abcdef/?x=1"},
       "ABCDEF"},
      {{"orvane", "--reverse", "orvane://join/QWE-RTY", "ZZZZZZ"}, "QWERTY"},
      {{"orvane", "\"  abc def \""}, "ABCDEF"},
      {{"ABCDEF"}, ""},  // the program path itself is never a code
      {{"orvane", "https://evil.example/j/ABC12"}, ""},
  };
  for (const auto& c : cases) {
    // The last argument labels a failing case.
    EXPECT_EQ(invite_from_argv(c.argv), c.code) << c.argv.back();
  }
}

TEST(Invites, TakingReadsOnceAndDeletesEvenGarbage) {
  TempDir dir;
  std::vector<std::string> log;
  // stash_invite writes the bare code into PENDING_INVITE; take_invite returns it and deletes the
  // file, so a second take gives empty.
  stash_invite(dir.path(), "ABCDEF", [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(read(dir.path() / PENDING_INVITE), "ABCDEF");
  EXPECT_EQ(take_invite(dir.path()), "ABCDEF");
  EXPECT_FALSE(fs::exists(dir.path() / PENDING_INVITE));
  EXPECT_EQ(take_invite(dir.path()), "");

  // Bytes that are not a code give empty, yet the file is still removed.
  std::ofstream(dir.path() / PENDING_INVITE) << "\xff\xfe garbage \x01";
  EXPECT_EQ(take_invite(dir.path()), "");
  EXPECT_FALSE(fs::exists(dir.path() / PENDING_INVITE));

  // A directory of that name is neither read nor removed.
  fs::create_directory(dir.path() / PENDING_INVITE);
  EXPECT_EQ(take_invite(dir.path()), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / PENDING_INVITE));
  // None of the takes logged anything; only the failed stash below does.
  EXPECT_TRUE(log.empty());

  // Stashing into a directory that cannot take the file is logged.
  stash_invite(dir.path() / "missing", "ABCDEF", [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].rfind("[invite] не удалось отложить код:", 0), 0U);
}

TEST(StaleFiles, OnlyListedRegularFilesGo) {
  TempDir dir;
  std::ofstream(dir.path() / "history.sqlite3") << "x";
  std::ofstream(dir.path() / "tap.log") << "x";
  std::ofstream(dir.path() / "identity.json") << "keep";
  fs::create_directory(dir.path() / "avatar.png");
  fs::create_directories(dir.path() / "logs");
  std::ofstream(dir.path() / "logs" / "n2n.log") << "current";
  std::vector<std::string> log;
  // Only listed regular files go: a directory under a listed name, an unlisted file and files
  // under logs all stay, and each removal logs one line naming the file.
  drop_stale_files(dir.path(), [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(fs::exists(dir.path() / "history.sqlite3"));
  EXPECT_FALSE(fs::exists(dir.path() / "tap.log"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "avatar.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "identity.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "n2n.log"));
  EXPECT_EQ(log, (std::vector<std::string>{"[cleanup] удалён файл прошлой версии: history.sqlite3",
                                           "[cleanup] удалён файл прошлой версии: tap.log"}));
}

TEST(SingleInstance, OneHolderAndALongerWaitAfterARestart) {
  TempDir dir;
  auto first = acquire_single_lock(dir.path() / "data", LOCK_WAIT, {});
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isLocked());
  // A second acquisition on the same data directory gets nullptr while the first holder lives;
  // after reset the lock can be taken again.
  EXPECT_EQ(acquire_single_lock(dir.path() / "data", LOCK_WAIT, {}), nullptr);
  first.reset();
  EXPECT_NE(acquire_single_lock(dir.path() / "data", LOCK_WAIT, {}), nullptr);

  EXPECT_EQ(lock_wait(env_of({})), LOCK_WAIT);
  // The longer RESTART_LOCK_WAIT is chosen when the restart mark variable is set.
  EXPECT_EQ(lock_wait(env_of({{update::RESTART_MARK, "1"}})), RESTART_LOCK_WAIT);

  // A data directory that cannot be made: the guard is skipped, not the start.
  std::ofstream(dir.path() / "file") << "x";
  std::vector<std::string> log;
  // The data path lies under a regular file, so the directory cannot be made; a lock object still
  // comes back, unlocked, and one line is logged, so the caller can start without the guard.
  auto unguarded = acquire_single_lock(dir.path() / "file" / "data", LOCK_WAIT,
                                       [&](const std::string& line) { log.push_back(line); });
  ASSERT_NE(unguarded, nullptr);
  EXPECT_FALSE(unguarded->isLocked());
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].rfind("[single] lock:", 0), 0U);
}

// The real program while another copy holds the lock: it stashes the code, pokes the running
// copy's socket and ends with status 0.
TEST(SingleInstance, ASecondLaunchStashesActivatesAndEnds) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".orvane";
  // This process holds the lock, acting as the running copy, so the launched program finds it
  // taken.
  auto held = acquire_single_lock(data, LOCK_WAIT, {});
  ASSERT_NE(held, nullptr);
  // The running copy listens in its data directory; a decoy under the shared name must stay
  // silent (QLocalServer names without a slash live in the temporary directory).
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  QLocalServer running;
  // For a short absolute data path the socket is a full path inside that directory, as the next
  // assert confirms.
  ASSERT_TRUE(running.listen(single_key(data)));
  ASSERT_EQ(running.fullServerName().toStdString(), (data / SINGLE_KEY).string());
  QLocalServer decoy;
  // The decoy listens under the bare key inside the redirected temporary directory, where a name
  // without a slash would land.
  ASSERT_TRUE(decoy.listen(QString::fromStdString((tmp / SINGLE_KEY).string())));
  int decoy_pokes = 0;
  QObject::connect(&decoy, &QLocalServer::newConnection, [&] { ++decoy_pokes; });
  int pokes = 0;
  QObject::connect(&running, &QLocalServer::newConnection, [&] {
    // Drains every pending connection on one signal and counts each as a poke.
    while (QLocalSocket* s = running.nextPendingConnection()) {
      ++pokes;
      s->deleteLater();
    }
  });

  QProcess second;
  auto env = QProcessEnvironment::systemEnvironment();
  // HOME and ORVANE_REAL_HOME point at the temporary home, so the child's data directory is the
  // one locked above; APPDATA is dropped and TMPDIR redirected so no real user directory is used.
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("ORVANE_REAL_HOME", QString::fromStdString(home.string()));
  env.remove("APPDATA");
  env.insert("TMPDIR", QString::fromStdString(tmp.string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(env);
  // Qt style options come before the link, so the code must be found past them.
  second.start(ORVANE_PROGRAM, {"-style", "fusion", "https://orvane.net/j/qwerty"});
  ASSERT_TRUE(second.waitForStarted(5000));
  ASSERT_TRUE(ui::testing::process_until([&] { return second.state() == QProcess::NotRunning; },
                                         std::chrono::seconds(20)));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardOutput().contains("Orvane уже запущен — поднял существующее окно."));
  // The code is stashed upper-cased in the locked data directory.
  EXPECT_EQ(read(data / PENDING_INVITE), "QWERTY");
  // Pokes are counted from the event loop, so the test waits for one while events are processed.
  ASSERT_TRUE(ui::testing::process_until([&] { return pokes == 1; }));
  EXPECT_EQ(decoy_pokes, 0) << "another data directory's copy was poked";
}

// The real program asked to end by the system: it goes the way a closed window goes (signed out
// of the server, the lock given back) and ends with status 0 instead of dying by the signal.
TEST(Termination, TheProgramEndsInOrderOnSigterm) {
  orvane::testing::ServerProcess server;
  TempDir dir;
  const fs::path home = dir.path() / "home";
  QProcess program;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home.string()));
  env.insert("ORVANE_REAL_HOME", QString::fromStdString(home.string()));
  // ORVANE_ENDPOINT points the program at the test server.
  env.insert("ORVANE_ENDPOINT", QString::fromStdString(server.http_base()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.start(ORVANE_PROGRAM, {});
  ASSERT_TRUE(program.waitForStarted(5000));
  // The server prints " online from " once the program has signed in; the signal is sent only
  // after that, so the sign-out that follows can be observed.
  ASSERT_TRUE(server.wait_for_output(" online from ", std::chrono::seconds(30))) << "never signed in";
  // SIGTERM goes straight to the child's pid; a zero return means it was sent.
  ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
  ASSERT_TRUE(ui::testing::process_until([&] { return program.state() == QProcess::NotRunning; },
                                         std::chrono::seconds(30)));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "killed by the signal";
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(server.wait_for_output(" offline"));
  EXPECT_FALSE(fs::exists(home / ".orvane" / LOCK_FILE)) << "the lock was not given back";
}

TEST(SingleInstance, TheSocketLivesInTheDataDirectoryWhenItsPathFits) {
  const std::string fits = "/home/u/.orvane";
  // 100 extra characters make the full socket path longer than a socket address holds.
  const std::string long_dir = "/home/" + std::string(100, 'u') + "/.orvane";
  const struct {
    std::string dir;
    std::string key;
  } cases[] = {
      {fits, fits + "/" + SINGLE_KEY},
      {long_dir, SINGLE_KEY},   // past what a socket address holds
      {".orvane", SINGLE_KEY},  // relative: it would depend on the working directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_key(c.dir).toStdString(), c.key) << c.dir;
  }
}

TEST(Elevation, PkexecCarriesTheRealHomeAndTheSessionVariables) {
  const auto env = env_of({{"DISPLAY", ":0"},
                           {"XAUTHORITY", "/home/u/.Xauthority"},
                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                           {"XDG_RUNTIME_DIR", "/run/user/1000"},
                           {"WAYLAND_DISPLAY", "wayland-0"}});
  // The empty DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY are left out of the expected arguments,
  // and the first original argument is replaced by the relaunch target.
  const Command command =
      pkexec_command(env, "/home/u", "/opt/Orvane.AppImage", {"/tmp/x", "orvane://join/ABCDEF"});
  EXPECT_EQ(command.program, "pkexec");
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"env", "ORVANE_REAL_HOME=/home/u", "DISPLAY=:0",
                                      "XAUTHORITY=/home/u/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "/opt/Orvane.AppImage", "orvane://join/ABCDEF"}));
  // With APPIMAGE set, the relaunch target is that path rather than argv[0].
  EXPECT_EQ(relaunch_target(env_of({{"APPIMAGE", "/a/b.AppImage"}}), {"x"}), "/a/b.AppImage");
  // Without APPIMAGE, a bare argv[0] still yields an absolute path.
  EXPECT_TRUE(relaunch_target(env_of({}), {"orvane"}).is_absolute());
}

TEST(Elevation, TheHandOverHappensOnlyForAPackagedUnelevatedRun) {
  struct Case {
    bool development, elevated, starts, want;
  };
  const Case cases[] = {
      {true, false, true, false},
      {false, true, true, false},
      {false, false, false, false},
      {false, false, true, true},
  };
  for (const auto& c : cases) {
    std::vector<Command> started;
    const ElevationContext context{
        c.development, c.elevated, env_of({{"DISPLAY", ":1"}}), "/home/u", {"/usr/bin/orvane"}};
    // Only a packaged, unelevated run whose launcher starts hands over; when the launcher fails,
    // the command was still tried once.
    const bool result = linux_pkexec_reexec(context, [&](const Command& command) {
      started.push_back(command);
      return c.starts;
    });
    EXPECT_EQ(result, c.want);
    // Development and elevated runs never call the launcher.
    EXPECT_EQ(started.size(), c.development || c.elevated ? 0U : 1U);
  }
}

// Records each call as the program followed by its arguments and returns the preset answer; the
// timeout is ignored.
class FakeRunner final : public CommandRunner {
 public:
  CommandResult answer;
  std::vector<std::vector<std::string>> calls;
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return answer;
  }
};

// Writes a byte-order mark, then each UTF-16 unit low byte first, giving UTF-16LE text.
std::string utf16le_with_bom(const std::u16string& text) {
  std::string out("\xFF\xFE", 2);
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

TEST(Elevation, TheSchedulerTaskXmlIsReadInEitherEncoding) {
  const std::u16string xml =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><Actions><Exec>\r\n<Command>\r\n  \"C:\\Program "
      u"Files\\Orvane\\Orvane.exe\"\r\n</Command><Command>second</Command></Exec></Actions></Task>";
  // The first Command element wins, with surrounding whitespace, line breaks and quotes removed;
  // later Command elements are ignored.
  EXPECT_EQ(task_command_from_xml(utf16le_with_bom(xml)), "C:\\Program Files\\Orvane\\Orvane.exe");
  EXPECT_EQ(task_command_from_xml("<Task><Command>C:/x.exe</Command></Task>"), "C:/x.exe");
  // Without a Command element the result is empty.
  EXPECT_EQ(task_command_from_xml("<Task/>"), "");

  FakeRunner runner;
  runner.answer = {.started = true, .exit_code = 0, .out = utf16le_with_bom(xml)};
  // The comparison ignores case, slash direction and doubled separators, so this path matches the
  // task's.
  EXPECT_FALSE(task_points_elsewhere(runner, "c:/program files/orvane//orvane.EXE"));
  EXPECT_TRUE(task_points_elsewhere(runner, "D:\\Downloads\\Orvane.exe"));
  // The task is queried by schtasks as XML under a fixed task name.
  EXPECT_EQ(runner.calls.front(), (std::vector<std::string>{"schtasks", "/query", "/tn", "Orvane", "/xml"}));
  runner.answer.exit_code = 1;
  EXPECT_FALSE(task_points_elsewhere(runner, "D:\\Downloads\\Orvane.exe"))
      << "uncertainty hands over to the task";
  // A command that could not start is also treated as uncertain.
  runner.answer = {.started = false};
  EXPECT_FALSE(task_points_elsewhere(runner, "D:\\Downloads\\Orvane.exe"));
}

TEST(IfaceCounters, ProcNetDevIsParsedAndTheOverlayPicked) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
      "colls "
      "carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0 "
      "      0 "
      "         0\n"
      "  eth0: 52000     300    0    0    0     0          0         0    31000     200    0    0    0     0 "
      "      0 "
      "         0\n"
      "broken line\n"
      "orvane-lab: 7 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n";
  // The header lines and the line without a colon are skipped, leaving three interfaces.
  const auto all = parse_proc_net_dev(text);
  ASSERT_EQ(all.size(), 3U);
  // Fields are name, sent, received: sent is eth0's transmit bytes, 31000, and received its
  // receive bytes, 52000.
  EXPECT_EQ(all[1], (IfaceCounters{"eth0", 31000, 52000}));
  // An exact name match is taken as is.
  EXPECT_EQ(pick_overlay(all, "eth0")->name, "eth0");
  // Otherwise the hint matches orvane-lab regardless of case.
  EXPECT_EQ(pick_overlay(all, "Orvane")->name, "orvane-lab");
  // lo alone matches nothing, so the result is nullopt.
  EXPECT_EQ(pick_overlay({all[0]}, "Orvane"), std::nullopt);
}

TEST(IfaceCounters, TheDotFollowsWhichCounterGrew) {
  struct Case {
    IfaceCounters before, now;
    std::string_view dot;
  };
  // Sent growing gives onlyTx, received onlyRx, both gives both, neither gives off; a counter that
  // went down counts as no growth, so in the last row only received (10 to 11) counts.
  const Case cases[] = {
      {{"o", 10, 10}, {"o", 10, 10}, "off"},     {{"o", 10, 10}, {"o", 11, 10}, "onlyTx"},
      {{"o", 10, 10}, {"o", 10, 11}, "onlyRx"},  {{"o", 10, 10}, {"o", 11, 11}, "both"},
      {{"o", 1000, 1000}, {"o", 3, 2}, "off"},  // re-created interface: counters went down
      {{"o", 1000, 10}, {"o", 3, 11}, "onlyRx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traffic_between(c.before, c.now), c.dot) << c.now.sent << "/" << c.now.received;
  }
}

}  // namespace
}  // namespace orvane::shell
