/*
 * Exercises EdgeManager, which starts the edge daemon from a staged bin/n2n directory. It passes a
 * command line without the key, sends the daemon's output to a log under the profile, watches that
 * it survives an alive window, and later stops it. The free helpers for argument order, base and
 * log directories and failure text are checked too. The fixture copies shell scripts into the
 * staged tree as the executable; the tests then poll the pid, argv and key files that appear
 * beside it. Backend commands and console lines go into one Journal, so its entries show the order
 * of kills and messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "client/mesh/edge_manager.h"
#include "client/mesh/linux_backend.h"
#include "client/mesh/windows_backend.h"
#include "client/os/user_file.h"
#include "tests/client/mesh/edge_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeRunner;
using testing::Journal;
using testing::read_file;
using testing::TempDir;
using Args = std::vector<std::string>;

const std::string KEY = "s3cret-key";
const std::string STARTING = "console: Поднимаю n2n edge: community=room-a IP=100.64.0.9/16";
const std::string STOPPED = "console: n2n edge остановлен.";

struct EdgeManagerTest : ::testing::Test {
  TempDir dir;
  fs::path base = dir.path() / "stage";
  fs::path profile = dir.path() / "profile";
  fs::path sysfs = dir.path() / "sys";
  // The runner logs a "run: <program>" entry here and the console callback adds "console: " lines,
  // so one list holds the order of both.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(journal.get());

  // Copies a fake daemon into the staged tree as the edge executable.
  void install(const std::string& fixture, fs::perms perms = fs::perms(0755),
               const std::string& name = "edge") {
    // Overwriting lets a test swap fixtures between cases, and the perms argument lets it install
    // a file that cannot be executed.
    fs::create_directories(base / "bin" / "n2n");
    fs::copy_file(fs::path(ORVANE_EDGE_FIXTURES) / fixture, base / "bin" / "n2n" / name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(base / "bin" / "n2n" / name, perms);
  }
  // The tun interface as sysfs shows it; none: no such interface.
  void adapter(const std::optional<std::string>& operstate) {
    // The whole sysfs tree is wiped first, so nullopt leaves no interface directory at all.
    fs::remove_all(sysfs);
    if (operstate) {
      testing::write_file(sysfs / "Orvane" / "operstate", *operstate + "\n");
    }
  }
  EdgeManagerConfig config(std::chrono::milliseconds window) {
    EdgeManagerConfig c;
    c.base = base;
    c.profile = profile;
    // Captures the runner and sysfs path by value, so the factory keeps its own copies however
    // long the manager holds it; the manager supplies the base and log directories.
    c.backend = [runner = runner, sysfs = sysfs](const fs::path& b, const fs::path& logs) {
      return std::make_shared<LinuxBackend>(b, logs, runner, sysfs);
    };
    c.console = [journal = journal](const std::string& line) { journal->add("console: " + line); };
    c.alive_window = window;
    // The manager checks the daemon every 20 ms during the alive window.
    c.alive_poll = 20ms;
    return c;
  }
  // Long enough that a daemon which exits at once is always seen to; it ends as soon as it does.
  EdgeManagerConfig failing_config() { return config(10s); }
  // Daemons that stay up survive any window; a short one keeps the tests quick.
  EdgeManagerConfig surviving_config() { return config(300ms); }

  fs::path recorded(const std::string& name) const { return base / "bin" / "n2n" / name; }
  pid_t wait_pid() const {
    EXPECT_TRUE(eventually([&] { return fs::exists(recorded("pid.txt")); })) << "the daemon never ran";
    return static_cast<pid_t>(std::stoi(read_file(recorded("pid.txt"))));
  }
  Args recorded_args() const {
    EXPECT_TRUE(eventually([&] { return fs::exists(recorded("pid.txt")); }));
    return split_args(read_file(recorded("argv.txt")));
  }
  // Each argument ends with a newline, and text after the last newline is dropped: "a\nb\n" gives
  // {"a","b"} and "a\nb" gives {"a"}.
  static Args split_args(const std::string& text) {
    Args args;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
};

// The order is community, -A3, address with the "static:" prefix (kept even for an empty IP),
// supernode, device, -E, then the backend's extra arguments. "-t <port>" comes last and only when
// the port is not MGMT_PORT, as the 5700 case shows. No key argument is ever built.
TEST(EdgeArguments, DocumentedOrderWithoutTheKey) {
  struct Case {
    std::string ip;
    Args extra;
    std::uint16_t port;
    Args args;
  };
  const std::vector<Case> cases = {
      {"100.64.0.9/16",
       {"-f"},
       MGMT_PORT,
       {"-c", "room", "-A3", "-a", "static:100.64.0.9/16", "-l", "sn:7654", "-d", "Orvane", "-E", "-f"}},
      {"100.64.0.9",
       {"-x", "1"},
       MGMT_PORT,
       {"-c", "room", "-A3", "-a", "static:100.64.0.9", "-l", "sn:7654", "-d", "Orvane", "-E", "-x", "1"}},
      {"", {}, MGMT_PORT, {"-c", "room", "-A3", "-a", "static:", "-l", "sn:7654", "-d", "Orvane", "-E"}},
      {"100.64.0.9/16",
       {"-f"},
       5700,
       {"-c", "room", "-A3", "-a", "static:100.64.0.9/16", "-l", "sn:7654", "-d", "Orvane", "-E", "-f", "-t",
        "5700"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edge_arguments("room", c.ip, "sn:7654", "Orvane", c.extra, c.port), c.args) << c.ip;
  }
}

TEST(FindBaseDir, StagedTreeElseSourceTree) {
  TempDir dir;
  const auto staged = dir.path() / "stage";
  const auto plain = dir.path() / "build" / "ui";
  fs::create_directories(staged / "bin" / "n2n");
  fs::create_directories(plain);
  // The candidate is used when it holds bin/n2n; otherwise the source root is used, and the
  // candidate again when that root is empty.
  EXPECT_EQ(find_base_dir(staged, "/src/orvane"), staged);
  EXPECT_EQ(find_base_dir(plain, "/src/orvane"), "/src/orvane");
  EXPECT_EQ(find_base_dir(plain, ""), plain);
}

TEST(PrepareLogDir, FallsBackToTheBaseDirectory) {
  TempDir dir;
  const auto blocked = dir.path() / "a-file";
  testing::write_file(blocked, "not a directory");
  struct Case {
    fs::path profile, base, expected;
  };
  // Logs go under the profile when that can be created. When the profile sits below a regular
  // file, base/logs is used instead. When base is that file too, base comes back unchanged.
  const std::vector<Case> cases = {
      {dir.path() / "home" / ".orvane", dir.path() / "stage", dir.path() / "home" / ".orvane" / "logs"},
      {blocked / ".orvane", dir.path() / "stage", dir.path() / "stage" / "logs"},
      {blocked / ".orvane", blocked, blocked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_log_dir(c.profile, c.base), c.expected);
    // The last case returns a file, so the directory check is waived for it.
    EXPECT_TRUE(fs::is_directory(c.expected) || c.expected == blocked) << c.expected;
  }
}

TEST(EdgeFailureReason, HintElseTheLogsLastThreeLines) {
  struct Case {
    std::optional<std::string> hint;
    std::optional<std::string> log;  // none: the log could not be read
    std::string reason;
  };
  // A hint always wins. Otherwise CRs and trailing blank lines are trimmed and the last three
  // lines are joined with " | ". Inner blank lines stay, so "x\n\ny\nbad" gives an empty first
  // part, and the byte 0xFF becomes the UTF-8 replacement character. A log that is missing or
  // holds only whitespace gives the bare message.
  const std::vector<Case> cases = {
      {"hint", "a\nb\n", "hint"},
      {std::nullopt, std::nullopt, "n2n edge не запустился."},
      {std::nullopt, "", "n2n edge не запустился."},
      {std::nullopt, "\n \n", "n2n edge не запустился."},
      {std::nullopt, "only\n", "n2n edge не запустился.\n\nЛог: only"},
      {std::nullopt, "1\r\n2\r\n3\r\n4\r\n5\r\n\r\n", "n2n edge не запустился.\n\nЛог: 3 | 4 | 5"},
      {std::nullopt, "x\n\ny\nbad \xFF", "n2n edge не запустился.\n\nЛог:  | y | bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edge_failure_reason(c.hint, c.log), c.reason) << c.log.value_or("<none>");
  }
}

TEST_F(EdgeManagerTest, LaunchesWithTheCommandLineAndTheKeyOnlyInTheEnvironment) {
  install("edge_stays.sh");
  adapter("up");
  EdgeManager manager(surviving_config());
  EXPECT_EQ(manager.log_dir(), profile / "logs");
  EXPECT_EQ(manager.edge_exe(), base / "bin" / "n2n" / "edge");
  // No address is reported until a start succeeds.
  EXPECT_FALSE(manager.ip().has_value());

  manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
  EXPECT_TRUE(manager.has_process());
  EXPECT_EQ(manager.ip(), "100.64.0.9/16");
  EXPECT_EQ(recorded_args(), (Args{"-c", "room-a", "-A3", "-a", "static:100.64.0.9/16", "-l",
                                   "127.0.0.1:7654", "-d", "Orvane", "-E", "-f"}));
  // The daemon still receives the key, although the command line checked above never carries it.
  EXPECT_EQ(read_file(recorded("key.txt")), KEY);
  EXPECT_TRUE(eventually([&] { return read_file(profile / "logs" / "n2n.log") == "edge: running\n"; }));
  const auto pid = wait_pid();

  manager.stop();
  EXPECT_FALSE(manager.has_process());
  EXPECT_TRUE(eventually([&] { return testing::process_exited(pid); })) << "the daemon outlived stop()";
  // One pkill comes before the launch, then the starting line, then exactly one stopped line.
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"run: pkill", STARTING, STOPPED}));
  for (const auto& entry : journal->entries()) {
    EXPECT_EQ(entry.find(KEY), std::string::npos) << entry;
  }
  ASSERT_EQ(runner->calls().size(), 1U);
  // The kill arguments are built from the executable path, the interface and the effective uid.
  EXPECT_EQ(runner->calls()[0].args,
            stray_edge_kill_args(base / "bin" / "n2n" / "edge", "Orvane", effective_user_id()));

  manager.stop();  // nothing left to stop: no second line
  EXPECT_EQ(journal->count(STOPPED), 1);
}

TEST_F(EdgeManagerTest, AStartWhileRunningStopsTheOldChildFirst) {
  install("edge_stays.sh");
  adapter("up");
  EdgeManager manager(surviving_config());
  manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
  const auto first = wait_pid();
  // Removing the first daemon's pid file makes wait_pid wait for the second daemon's own file
  // instead of reading the old one.
  fs::remove(recorded("pid.txt"));

  // A second start must stop the first child, log it as stopped, run pkill again and announce the
  // new community.
  manager.start("room-b", "other-key", "100.64.0.9/16", "127.0.0.1:7654");
  const auto second = wait_pid();
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return testing::process_exited(first); }));
  EXPECT_FALSE(testing::process_exited(second));
  EXPECT_EQ(read_file(recorded("key.txt")), "other-key");
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"run: pkill", STARTING, STOPPED, "run: pkill",
                                      "console: Поднимаю n2n edge: community=room-b IP=100.64.0.9/16"}));
  manager.stop();
  EXPECT_TRUE(eventually([&] { return testing::process_exited(second); }));
}

// Without the executable the start throws a message naming the expected path, before any pkill or
// console line.
TEST_F(EdgeManagerTest, MissingExecutableFailsBeforeAnythingRuns) {
  EdgeManager manager(failing_config());
  try {
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    FAIL() << "start succeeded without an executable";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Не найден " + (base / "bin" / "n2n" / "edge").string() +
                                         ".\n\nЗапустите Orvane из каталога установки (или из корня "
                                         "репозитория, если работаете с исходниками).");
  }
  EXPECT_TRUE(journal->entries().empty());
  EXPECT_FALSE(manager.has_process());
}

TEST_F(EdgeManagerTest, ADaemonThatExitsAtOnceIsExplained) {
  struct Case {
    std::string fixture;
    std::optional<std::string> operstate;
    std::string reason;
  };
  // Missing or disabled adapters give the backend's own hint, taken from a throwaway LinuxBackend
  // so the text is written once. Other statuses give the log-based reason, with three lines for
  // edge_five_lines.sh and the bare message for edge_exits.sh.
  const std::vector<Case> cases = {
      {"edge_exits.sh", std::nullopt, *LinuxBackend("", "", nullptr).adapter_hint("Orvane", "missing")},
      {"edge_five_lines.sh", "down", *LinuxBackend("", "", nullptr).adapter_hint("Orvane", "disabled")},
      {"edge_exits.sh", "up", "n2n edge не запустился."},
      {"edge_five_lines.sh", "up", "n2n edge не запустился.\n\nЛог: line three | line four | line five"},
      {"edge_five_lines.sh", "dormant", "n2n edge не запустился.\n\nЛог: line three | line four | line five"},
  };
  for (const auto& c : cases) {
    install(c.fixture);
    adapter(c.operstate);
    // A cleared journal and a new manager per case keep the expected entries per case; a failed
    // start never logs a stopped line.
    journal->clear();
    EdgeManager manager(failing_config());
    try {
      manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
      ADD_FAILURE() << c.fixture << " counted as started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.fixture << " " << c.operstate.value_or("missing");
    }
    EXPECT_FALSE(manager.has_process());
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"run: pkill", STARTING})) << c.fixture;
  }
}

// It counts as started, and has_process() tells its later death, so the window and a repeated
// grant can see it.
TEST_F(EdgeManagerTest, ADaemonThatDiesAfterTheWindowCountsAsStarted) {
  // The daemon outlives the short window, so start does not throw. Creating the "go" file is
  // followed by the daemon's exit, and has_process must turn false without any stop call.
  install("edge_dies_later.sh");
  adapter("up");
  EdgeManager manager(surviving_config());
  EXPECT_NO_THROW(manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654"));
  const auto pid = wait_pid();
  EXPECT_TRUE(manager.has_process());
  testing::write_file(recorded("go"), "");
  EXPECT_TRUE(eventually([&] { return testing::process_exited(pid); }));
  EXPECT_TRUE(eventually([&] { return !manager.has_process(); }));
  manager.stop();
  EXPECT_FALSE(manager.has_process());
  // A stop after the daemon has already died still logs exactly one stopped line.
  EXPECT_EQ(journal->count(STOPPED), 1);
}

TEST_F(EdgeManagerTest, TheSystemsMessageWhenTheLaunchOrTheLogIsRefused) {
  adapter("up");
  {
    // The launch is refused after the starting line was logged, and the error carries the system's
    // EACCES text and the path.
    install("edge_stays.sh", fs::perms(0644));  // present but not executable
    EdgeManager manager(failing_config());
    try {
      manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
      ADD_FAILURE() << "a file without execute permission was launched";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::strerror(EACCES)), std::string::npos) << what;
      EXPECT_NE(what.find((base / "bin" / "n2n" / "edge").string()), std::string::npos) << what;
    }
    EXPECT_FALSE(manager.has_process());
    EXPECT_EQ(journal->count(STARTING), 1);
  }
  {
    install("edge_stays.sh");
    // Any log left by the first block is removed so a directory can take its place.
    fs::remove(profile / "logs" / "n2n.log");
    fs::create_directories(profile / "logs" / "n2n.log");  // the log's place is taken by a directory
    journal->clear();
    EdgeManager manager(failing_config());
    try {
      manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
      ADD_FAILURE() << "launched without a log";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(manager.has_process());
    // Opening the log happens before the announcement and the launch, so an EISDIR failure leaves
    // no starting line and no daemon run.
    EXPECT_EQ(journal->count(STARTING), 0);
    EXPECT_FALSE(fs::exists(recorded("pid.txt")));
  }
}

TEST_F(EdgeManagerTest, TheAdaptersReportedNameIsUsedFromThenOn) {
  install("edge_stays.sh", fs::perms(0755), "edge.exe");
  // A call whose fifth argument is "-File" counts as the setup script and gets a padded interface
  // name with a CRLF; every other call gets empty output.
  runner->answer([](const FakeRunner::Call& call) {
    const bool setup = call.args.size() > 4 && call.args[4] == "-File";
    return setup ? FakeRunner::ok("IFACE= Orvane 2 \r\n") : FakeRunner::ok("");
  });
  auto c = surviving_config();
  c.backend = [runner = runner, journal = journal](const fs::path& b, const fs::path& logs) {
    return std::make_shared<WindowsBackend>(
        b, logs, runner, "C:/Orvane/orvane.exe", "C:/Windows/System32", [](auto, auto) {},
        [journal](const std::string& l) { journal->add("console: " + l); });
  };
  EdgeManager manager(c);
  EXPECT_EQ(manager.iface(), "Orvane");
  manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
  // The reported name is used trimmed, both in the command line and as the manager's iface from
  // then on.
  EXPECT_EQ(manager.iface(), "Orvane 2");
  EXPECT_EQ(recorded_args(), (Args{"-c", "room-a", "-A3", "-a", "static:100.64.0.9/16", "-l",
                                   "127.0.0.1:7654", "-d", "Orvane 2", "-E", "-x", "1"}));
  // Hardening runs on its own thread with the adapter's name: six runs after the three commands.
  const auto harden_runs = [&] {
    int n = 0;
    for (const auto& call : runner->calls()) {
      // Counts calls whose last argument targets the reported alias.
      n += call.args.back().find("-InterfaceAlias 'Orvane 2'") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return harden_runs() == 6; }));
  const auto calls = runner->calls();
  // The stray kill runs first, before the setup script.
  EXPECT_EQ(calls.at(0).program, "C:/Windows/System32/taskkill.exe");
  EXPECT_EQ(calls.at(1).args.back(), "Orvane");  // the setup script is asked for the default name

  fs::remove(recorded("pid.txt"));
  manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
  EXPECT_TRUE(eventually([&] { return harden_runs() == 12; }));
  const auto again = runner->calls();
  // Skips the first two calls and finds the next setup-script call, which must be asked for the
  // name reported earlier rather than the default.
  const auto setup = std::find_if(again.begin() + 2, again.end(), [](const auto& call) {
    return call.args.size() > 4 && call.args[4] == "-File";
  });
  ASSERT_NE(setup, again.end());
  EXPECT_EQ(setup->args.back(), "Orvane 2");
  manager.stop();
}

TEST_F(EdgeManagerTest, PeersComeFromTheInjectedManagementPort) {
  testing::FakeManagement daemon({R"({"_type":"row","ip4addr":"100.64.0.3/16","mode":"pSp"})"
                                  "\n"
                                  R"({"_type":"row","ip4addr":"100.64.0.4/16","mode":"p2p"})"
                                  "\n"
                                  R"({"_type":"end"})"});
  auto c = surviving_config();
  c.mgmt_port = daemon.port();
  EdgeManager manager(c);
  // peers() queries the configured management port even though no daemon was started.
  EXPECT_EQ(manager.peers(), (std::vector<PeerInfo>{{"100.64.0.3", false}, {"100.64.0.4", true}}));
  EXPECT_EQ(daemon.request(), "r orvane edges\n");
}

TEST_F(EdgeManagerTest, DestroyingTheManagerEndsItsDaemon) {
  install("edge_stays.sh");
  adapter("up");
  pid_t pid = 0;
  {
    EdgeManager manager(surviving_config());
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    pid = wait_pid();
  }
  // Leaving the scope destroys the manager, which must end the daemon and log one stopped line.
  EXPECT_TRUE(eventually([&] { return testing::process_exited(pid); }));
  EXPECT_EQ(journal->count(STOPPED), 1);
}

TEST_F(EdgeManagerTest, ReadersOnOtherThreadsWhileStartAndStopRun) {
  install("edge_stays.sh");
  adapter("up");
  auto c = surviving_config();
  c.mgmt_port = testing::closed_udp_port();
  // A closed port with a 50 ms timeout keeps each peers() call short, so the reader loops many
  // times during the start and stop cycles.
  c.mgmt_timeout = 50ms;
  EdgeManager manager(c);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)manager.peers();
      // On Linux the interface name stays the default throughout.
      EXPECT_EQ(manager.iface(), "Orvane");
      (void)manager.has_process();
      (void)manager.ip();
    }
  });
  for (int i = 0; i < 3; ++i) {
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    manager.stop();
  }
  done = true;
  reader.join();
  EXPECT_FALSE(manager.has_process());
  EXPECT_EQ(journal->count(STOPPED), 3);
}

TEST_F(EdgeManagerTest, TheLogBelongsToTheRealUserAndIsNotFollowedThroughALink) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  // With PKEXEC_UID set and SUDO_UID cleared, the log's owner is taken from PKEXEC_UID.
  constexpr uid_t NOBODY = 65534;
  ::setenv("PKEXEC_UID", std::to_string(NOBODY).c_str(), 1);
  ::unsetenv("SUDO_UID");
  install("edge_stays.sh");
  adapter("up");
  const auto victim = dir.path() / "system-file";
  testing::write_file(victim, "root's own data\n");
  fs::create_directories(profile / "logs");
  // A symlink at the log path must be replaced, not written through: the victim stays unchanged
  // and the log ends up as a regular file owned by NOBODY with mode 0600.
  fs::create_symlink(victim, profile / "logs" / "n2n.log");

  auto c = surviving_config();
  c.profile = profile;  // owner left empty: taken from the environment
  EdgeManager manager(c);
  manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
  const auto log = profile / "logs" / "n2n.log";
  EXPECT_TRUE(eventually([&] { return read_file(log) == "edge: running\n"; }));
  EXPECT_EQ(read_file(victim), "root's own data\n");
  struct stat info {};
  ASSERT_EQ(::lstat(log.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, NOBODY);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  manager.stop();
  ::unsetenv("PKEXEC_UID");
}

TEST_F(EdgeManagerTest, CreatedLogDirectoriesBelongToTheRealUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  auto c = surviving_config();
  // An explicit owner: the constructor must create both the profile directory and its logs
  // subdirectory with this uid and mode 0700.
  c.owner = FileOwner{65534};
  c.profile = profile / "fresh" / ".orvane";
  EdgeManager manager(c);
  for (const auto& created : {profile / "fresh" / ".orvane", profile / "fresh" / ".orvane" / "logs"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(created.c_str(), &info), 0) << created;
    EXPECT_EQ(info.st_uid, 65534U) << created;
    EXPECT_EQ(info.st_mode & 07777, 0700U) << created;
  }
}

TEST_F(EdgeManagerTest, TheFailureTailComesFromTheFileTheManagerOpened) {
  install("edge_swaps_log.sh");
  adapter("up");
  EdgeManager manager(failing_config());
  try {
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    ADD_FAILURE() << "counted as started";
  } catch (const std::runtime_error& e) {
    // Only the lines marked "real" are expected, so the tail must come from the file the manager
    // opened, not from whatever the path holds later.
    EXPECT_EQ(std::string(e.what()), "n2n edge не запустился.\n\nЛог: edge: real first | edge: real last");
  }
}

// Delegates to a Linux backend; its hardening waits until it is asked to stop.
class SlowHardeningBackend final : public EdgeBackend {
 public:
  explicit SlowHardeningBackend(std::shared_ptr<EdgeBackend> inner) : inner_(std::move(inner)) {}
  std::filesystem::path edge_exe() const override { return inner_->edge_exe(); }
  ProcessOptions process_options() const override { return inner_->process_options(); }
  std::vector<std::string> extra_args() const override { return inner_->extra_args(); }
  std::string adapter_status(const std::string& i) override { return inner_->adapter_status(i); }
  std::optional<std::string> adapter_hint(const std::string& i, const std::string& s) override {
    return inner_->adapter_hint(i, s);
  }
  void kill_stray_edges(const std::string& i) override { inner_->kill_stray_edges(i); }
  std::optional<std::string> ensure_tap(const std::string& i) override { return inner_->ensure_tap(i); }
  // A no-op, so no firewall command is recorded.
  void ensure_firewall_rules() override {}
  // The wait's predicate is never true, so only a stop request on the token ends it; started and
  // ended show when the thread entered and left.
  void harden(const std::string&, std::stop_token stop) override {
    started.store(true);
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
    ended.store(true);
  }
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};

 private:
  std::shared_ptr<EdgeBackend> inner_;
};

TEST_F(EdgeManagerTest, HardeningIsOwnedCancelledAndJoined) {
  install("edge_stays.sh");
  adapter("up");
  std::vector<std::shared_ptr<SlowHardeningBackend>> backends;
  auto c = surviving_config();
  const auto linux_backend = c.backend;
  // Every backend the manager asks for is wrapped and kept, so the test can watch its flags.
  c.backend = [&](const fs::path& b, const fs::path& logs) {
    backends.push_back(std::make_shared<SlowHardeningBackend>(linux_backend(b, logs)));
    return backends.back();
  };
  {
    EdgeManager manager(c);
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    ASSERT_TRUE(eventually([&] { return backends[0]->started.load(); }));
    manager.stop();  // asks the hardening to end without waiting for it
    EXPECT_TRUE(eventually([&] { return backends[0]->ended.load(); }));

    // The flags are reset and the same backend is expected to harden again on the next start.
    backends[0]->started = false;
    backends[0]->ended = false;
    manager.start("room-a", KEY, "100.64.0.9/16", "127.0.0.1:7654");
    ASSERT_TRUE(eventually([&] { return backends[0]->started.load(); }));
    fs::remove(recorded("pid.txt"));
  }
  // The destructor has waited for the thread: no hardening runs past the manager.
  EXPECT_TRUE(backends[0]->ended.load());
  // A use count of one means neither the manager nor its hardening thread still holds the backend.
  EXPECT_EQ(backends[0].use_count(), 1);
}

}  // namespace
}  // namespace orvane
