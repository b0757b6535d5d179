/*
 * Tests LinuxBackend against a FakeRunner and a fresh temporary tree that stands in for the
 * install base, the logs and the system's interface directory. They pin the edge's path and launch
 * shape, and the way the interface status is read from an operstate file. They also pin the hints
 * and the exact pkill command used to end stray edges. One test instead spawns real processes
 * whose command lines imitate an edge, runs the real pkill through ProcessCommandRunner, and
 * checks that only the process with both our executable and our interface ends.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "client/mesh/linux_backend.h"
#include "client/os/process_command_runner.h"
#include "tests/client/mesh/edge_test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::TempDir;

// Every test gets its own TempDir; the fourth constructor argument points the backend at dir/sys
// instead of the system's interface directory, so tests can create or remove an interface's
// operstate file.
struct LinuxBackendTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LinuxBackend backend{dir.path() / "base", dir.path() / "logs", runner, dir.path() / "sys"};
};

// On Linux ensure_tap gives no name back, so the caller keeps the interface name it asked for.
TEST_F(LinuxBackendTest, ExecutableAndLaunchShape) {
  EXPECT_EQ(backend.edge_exe(), dir.path() / "base" / "bin" / "n2n" / "edge");
  EXPECT_EQ(backend.extra_args(), (std::vector<std::string>{"-f"}));
  EXPECT_EQ(backend.process_options(), ProcessOptions{});
  EXPECT_EQ(backend.ensure_tap("Orvane"), std::nullopt);
}

TEST_F(LinuxBackendTest, StatusFromOperstate) {
  struct Case {
    std::optional<std::string> operstate;  // none: no such interface
    std::string status;
  };
  // Whitespace around the state is trimmed (" down \n" reads as disabled), "unknown" counts as up,
  // any other state or an empty file is unknown, and an interface directory that does not exist is
  // missing.
  const std::vector<Case> cases = {
      {"up\n", "up"},
      {"unknown\n", "up"},
      {" down \n", "disabled"},
      {"dormant\n", "unknown"},
      {"lowerlayerdown", "unknown"},
      {"", "unknown"},
      {std::nullopt, "missing"},
  };
  for (const auto& c : cases) {
    // Cleared before each case so one case's file never answers for the next; for the nullopt case
    // nothing is written at all.
    std::filesystem::remove_all(dir.path() / "sys");
    if (c.operstate) {
      testing::write_file(dir.path() / "sys" / "Orvane" / "operstate", *c.operstate);
    }
    EXPECT_EQ(backend.adapter_status("Orvane"), c.status) << c.operstate.value_or("<missing>");
  }
}

TEST_F(LinuxBackendTest, UnreadableOperstateIsUnknown) {
  // A directory where the file should be cannot be read as text.
  std::filesystem::create_directories(dir.path() / "sys" / "Orvane" / "operstate");
  EXPECT_EQ(backend.adapter_status("Orvane"), "unknown");
}

TEST_F(LinuxBackendTest, HintsNameTheInterface) {
  EXPECT_EQ(backend.adapter_hint("Orvane", "missing"),
            "Не удалось создать tun-интерфейс «Orvane».\n\nn2n edge требует прав root (или "
            "CAP_NET_ADMIN). Запустите Orvane через pkexec — права запросятся автоматически.");
  EXPECT_EQ(backend.adapter_hint("tun7", "disabled"),
            "tun-интерфейс «tun7» не поднялся.\n\nПроверьте, что /dev/net/tun доступен и у процесса "
            "есть CAP_NET_ADMIN.");
  EXPECT_EQ(backend.adapter_hint("Orvane", "up"), std::nullopt);
  EXPECT_EQ(backend.adapter_hint("Orvane", "unknown"), std::nullopt);
}

// One outcome per kind: success, program not started, timeout and a runner that throws;
// kill_stray_edges must absorb each one, and each still records exactly one call.
TEST_F(LinuxBackendTest, KillsOnlyEdgesOnItsInterfaceAndSwallowsEveryOutcome) {
  const std::vector<FakeRunner::Script> outcomes = {
      [](const auto&) { return FakeRunner::ok(""); },
      [](const auto&) { return FakeRunner::not_started(); },
      [](const auto&) { return FakeRunner::timed_out(); },
      [](const auto&) -> CommandResult { throw std::runtime_error("runner broke"); },
  };
  for (const auto& outcome : outcomes) {
    runner->answer(outcome);
    EXPECT_NO_THROW(backend.kill_stray_edges("Orvane"));
  }
  const auto calls = runner->calls();
  ASSERT_EQ(calls.size(), outcomes.size());
  const auto exe = (dir.path() / "base" / "bin" / "n2n" / "edge").string();
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "pkill");
    // -u with the effective uid limits pkill to this user's processes; -f matches the whole
    // command line, anchored at the start with the escaped executable, then any other arguments,
    // then "-d Orvane" followed by a space or the end, so "-d Orvane2" does not match.
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"-u", std::to_string(::geteuid()), "-f",
                                        "^" + extended_regex_literal(exe) + " (.* )?-d Orvane( |$)"}));
    EXPECT_EQ(call.timeout, 10s);
  }
}

TEST(StrayEdgePattern, OurExecutableAndInterfaceLiterally) {
  struct Case {
    std::string exe, iface, pattern;
  };
  // Extended-regex metacharacters . + ( ) [ ] $ ^ | ? { } * and the backslash each get a
  // backslash, while slashes and spaces stay as they are; for example "c++" becomes "c\+\+" and
  // "tun$1" becomes "tun\$1".
  const std::vector<Case> cases = {
      {"/opt/orvane/bin/n2n/edge", "Orvane", R"(^/opt/orvane/bin/n2n/edge (.* )?-d Orvane( |$))"},
      {"/home/a.b/c++ (x)/[1]/edge", "tun$1", R"(^/home/a\.b/c\+\+ \(x\)/\[1\]/edge (.* )?-d tun\$1( |$))"},
      {R"(/x/^a|b?{2}*\/edge)", "O", R"(^/x/\^a\|b\?\{2\}\*\\/edge (.* )?-d O( |$))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stray_edge_pattern(c.exe, c.iface), c.pattern) << c.exe;
  }
  // With no uid the -u pair is left out entirely; with uid 0 it is "-u" "0" ahead of "-f".
  EXPECT_EQ(stray_edge_kill_args("/e", "O", std::nullopt),
            (std::vector<std::string>{"-f", "^/e (.* )?-d O( |$)"}));
  EXPECT_EQ(stray_edge_kill_args("/e", "O", 0UL),
            (std::vector<std::string>{"-u", "0", "-f", "^/e (.* )?-d O( |$)"}));
}

TEST_F(LinuxBackendTest, FirewallAndHardeningRunNothing) {
  backend.ensure_firewall_rules();
  backend.harden("Orvane", {});
  EXPECT_TRUE(runner->calls().empty());
}

// A process whose command line reads like `exe` running on `iface`.
pid_t fake_edge_process(const std::string& exe, const std::string& iface) {
  // exec -a replaces bash with sleep under a made-up argv[0] holding the whole edge-like line, so
  // /proc cmdline reads like an edge run on iface; exe and iface must not contain a single quote,
  // and sleep 300 bounds the process's life.
  const std::string script = "exec -a '" + exe + " -c room -A3 -d " + iface + " -E -f' sleep 300";
  std::vector<std::string> args{"bash", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks bash up on PATH; on failure the expectation fails and pid stays 0.
  EXPECT_EQ(::posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

bool reaped(pid_t pid) {
  // With WNOHANG this returns the pid only once the child has exited and has just been collected;
  // a second call on the same pid no longer returns it, which is why the stray's result is kept in
  // stray_ended rather than asked again.
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

TEST(LinuxBackendWithPkill, EndsOnlyOurOwnEdgeOnItsInterface) {
  TempDir dir;
  // The test's own pid goes into the interface name, so runs of this test at the same time use
  // different names.
  const std::string mine = "orvt" + std::to_string(::getpid());
  const auto base = dir.path() / "orvane";
  const std::string exe = (base / "bin" / "n2n" / "edge").string();
  struct Process {
    const char* what;
    pid_t pid;
    bool ours;
  };
  // Only the first process has our executable at the start of its command line and our interface;
  // the last puts our path after "/usr/bin/tail ", which the ^ anchor rejects.
  const std::vector<Process> processes = {
      {"our stray", fake_edge_process(exe, mine), true},
      {"our edge on another interface", fake_edge_process(exe, "other" + std::to_string(::getpid())), false},
      {"another program's edge on our interface", fake_edge_process("/opt/other/edge", mine), false},
      {"our path inside another command line", fake_edge_process("/usr/bin/tail " + exe, mine), false},
  };
  // exec -a takes effect once bash has replaced itself; wait until the names show.
  const auto named = [](pid_t pid) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(" -d ") != std::string::npos;
  };
  for (const auto& p : processes) {
    ASSERT_TRUE(testing::eventually([&] { return named(p.pid); })) << p.what;
  }

  LinuxBackend backend(base, "/nonexistent", std::make_shared<ProcessCommandRunner>());
  backend.kill_stray_edges(mine);
  // The test process is the parent, so an ended child lingers as a zombie until waitpid collects
  // it; being reaped is the sign pkill ended it.
  const bool stray_ended = testing::eventually([&] { return reaped(processes[0].pid); });
  std::vector<bool> alive;
  for (const auto& p : processes) {
    // Each other process gets a single check; one already collected counts as ended, that is,
    // wrongly killed.
    alive.push_back(p.ours ? !stray_ended : !reaped(p.pid));
  }
  // Only processes not yet collected are still ours to end.
  for (std::size_t i = 0; i < processes.size(); ++i) {
    // Only processes not yet collected are killed and waited for, since a reaped pid may already
    // belong to another process.
    if (alive[i]) {
      ::kill(processes[i].pid, SIGKILL);
      ::waitpid(processes[i].pid, nullptr, 0);
    }
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    EXPECT_EQ(alive[i], !processes[i].ours) << processes[i].what;
  }
}

}  // namespace
}  // namespace orvane
