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

struct LinuxBackendTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LinuxBackend backend{dir.path() / "base", dir.path() / "logs", runner, dir.path() / "sys"};
};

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
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "pkill");
    EXPECT_EQ(call.args, (std::vector<std::string>{"-f", "edge .* -d Orvane"}));
    EXPECT_EQ(call.timeout, 10s);
  }
}

TEST_F(LinuxBackendTest, FirewallAndHardeningRunNothing) {
  backend.ensure_firewall_rules();
  backend.harden("Orvane");
  EXPECT_TRUE(runner->calls().empty());
}

// A process whose command line reads like an edge on `iface`.
pid_t fake_edge_process(const std::string& iface) {
  const std::string script = "exec -a 'edge -c room -A3 -d " + iface + "' sleep 300";
  std::vector<std::string> args{"bash", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

TEST(LinuxBackendWithPkill, EndsStrayEdgesOnItsInterfaceOnly) {
  const std::string mine = "orvt" + std::to_string(::getpid());
  const std::string other = "other" + std::to_string(::getpid());
  const pid_t stray = fake_edge_process(mine);
  const pid_t bystander = fake_edge_process(other);
  // exec -a takes effect once bash has replaced itself; wait until the name shows.
  const auto named = [](pid_t pid) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with("edge -c");
  };
  ASSERT_TRUE(testing::eventually([&] { return named(stray) && named(bystander); }));

  LinuxBackend backend("/nonexistent", "/nonexistent", std::make_shared<ProcessCommandRunner>());
  backend.kill_stray_edges(mine);
  const bool stray_ended = testing::eventually([&] { return reaped(stray); });
  const bool bystander_alive = !reaped(bystander);
  // Only processes not yet collected are still ours to end.
  for (const auto& [pid, collected] :
       {std::pair{stray, stray_ended}, std::pair{bystander, !bystander_alive}}) {
    if (!collected) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_TRUE(stray_ended);
  EXPECT_TRUE(bystander_alive);
}

}  // namespace
}  // namespace orvane
