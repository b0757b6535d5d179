// The Windows backend's commands as Windows builds them: real system directory, backslash
// paths, the tap log through the user-file helper. The commands themselves (PowerShell, the
// TAP driver, the firewall) do not exist under Wine; a fake runner receives them.
#include <gtest/gtest.h>

#include <mutex>

#include "client/mesh/windows_backend.h"
#include "client/os/executable_path.h"
#include "client/os/win32_text.h"
#include "tests/win/win_test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Fake CommandRunner that records each program and argument list under a mutex and answers every
// call the same way: started, exit code 0 and the current canned reply as output. The backend's
// commands can then be checked without running them.
class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // The timeout is ignored, and every call gets whatever reply_ holds at that moment.
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds) override {
    const std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    CommandResult r;
    r.started = true;
    r.exit_code = 0;
    r.out = reply_;
    return r;
  }
  void reply(std::string out) { reply_ = std::move(out); }
  // Returns a copy taken under the lock, so the test reads a consistent list even if another
  // thread is still inside run.
  std::vector<Call> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::string reply_;
};

TEST(WinBackend, CommandsComeFromTheSystemDirectoryWithWindowsPaths) {
  // The Cyrillic directory name checks that non-ASCII paths survive the conversion into command
  // text.
  wintest::TempDir dir(L"Orvane-Иван");
  const auto base = dir.path() / L"Program Files" / L"Orvane";
  const auto logs = dir.path() / L"logs";
  std::filesystem::create_directories(logs);
  auto runner = std::make_shared<RecordingRunner>();
  std::vector<std::string> console;
  WindowsBackend backend(
      base, logs, runner, running_executable(), system_directory(), [](auto, auto) {},
      [&](const std::string& line) { console.push_back(line); });
  // Every call sees this reply: ensure_tap must pick the adapter name out of the IFACE= line, and
  // the whole output must end up in tap.log.
  runner->reply("Установка драйвера\r\nIFACE=Orvane 2\r\n");
  backend.kill_stray_edges("Orvane");
  EXPECT_EQ(backend.ensure_tap("Orvane"), "Orvane 2");
  backend.ensure_firewall_rules();

  const auto system = win::path_text(system_directory());
  const auto calls = runner->calls();
  // Four calls: taskkill first, then three PowerShell runs.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0].program, system + "\\taskkill.exe");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].program, system + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  }
  // Indices 5 and 7 are where the tap-setup command line puts the script and the INF path; the
  // test pins those positions.
  EXPECT_EQ(calls[1].args.at(5), win::path_text(base) + "\\tap_setup.ps1");
  EXPECT_EQ(calls[1].args.at(7), win::path_text(base) + "\\bin\\tap-windows\\win10\\OemVista.inf");
  EXPECT_NE(calls[3].args.back().find("-Program '" + win::path_text(base) + "\\bin\\n2n\\edge.exe'"),
            std::string::npos)
      << calls[3].args.back();
  EXPECT_EQ(wintest::read_file(logs / L"tap.log"), "Установка драйвера\r\nIFACE=Orvane 2\r\n");
  // The tap output reaches only the log file, never the console callback.
  EXPECT_TRUE(console.empty());
}

}  // namespace
}  // namespace orvane
