/*
 * Checks the Linux edge backend against a temporary directory tree and a scripted command runner.
 * It covers the executable path and launch options the backend reports, and how it turns a sysfs
 * operstate file into an adapter status. It also covers the hint text it gives for bad statuses.
 * Killing stray daemons must always be one pkill call that swallows every runner outcome, while
 * the firewall and hardening steps run no command.
 */
#include <gtest/gtest.h>

#include "client/linux_backend.h"
#include "tests/client/edge_test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::TempDir;

// Each test gets its own temp dir, and the backend's base, log and sysfs roots all sit under it,
// so a test can write operstate files under "sys" and read back what the backend makes of them.
struct LinuxBackendTest : ::testing::Test {
  TempDir dir;
  // Shared with the backend so the tests can script its replies and inspect the calls it recorded.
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
  // Whitespace around the state is trimmed (" down \n" still gives disabled), and "unknown" counts
  // as up. Any other state or an empty file gives "unknown", while a missing interface directory
  // gives "missing".
  const std::vector<Case> cases = {
      {"up\n", "up"},        {"unknown\n", "up"},  {" down \n", "disabled"}, {"dormant\n", "unknown"},
      {"lowerlayerdown", "unknown"}, {"", "unknown"}, {std::nullopt, "missing"},
  };
  for (const auto& c : cases) {
    // The sysfs tree is wiped before each case so a file from an earlier case cannot leak into the
    // next; leaving it absent is how the missing case is built.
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

// Only the missing and disabled statuses get a hint, each naming the interface passed in; up and
// unknown get none.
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
  // Success, a program that never started, a timeout and a thrown exception: kill_stray_edges must
  // absorb each of them.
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
  // Exactly one pkill per outcome, so a failed kill is never retried.
  ASSERT_EQ(calls.size(), outcomes.size());
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "pkill");
    // With -f pkill matches whole command lines, so this pattern limits it to edge processes
    // started with "-d" for this interface.
    EXPECT_EQ(call.args, (std::vector<std::string>{"-f", "edge .* -d Orvane"}));
    EXPECT_EQ(call.timeout, 10s);
  }
}

TEST_F(LinuxBackendTest, FirewallAndHardeningRunNothing) {
  backend.ensure_firewall_rules();
  backend.harden("Orvane");
  EXPECT_TRUE(runner->calls().empty());
}

}  // namespace
}  // namespace orvane
