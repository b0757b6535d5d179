/*
 * Tests WindowsBackend with a FakeRunner, a sleep hook and a console sink that all write into one
 * Journal, so a test can check how runs, console lines and pauses interleave. They pin every
 * command: the program, taken by full path from the given system directory, the PowerShell
 * arguments with their quoting, and the timeouts. They also pin how the TAP setup output is read
 * and written to tap.log, the firewall and hardening scripts, and how the hardening loop paces
 * itself and stops. The system directory is only a string here, so these tests build and compare
 * command lines on any platform.
 */
#include <gtest/gtest.h>

#include <set>
#include <stop_token>

#include "client/mesh/windows_backend.h"
#include "tests/client/mesh/edge_test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::Journal;
using testing::TempDir;
using Args = std::vector<std::string>;

// Argument vector of a PowerShell -Command run with no profile and no prompts; tests compare whole
// vectors, so any change of flag or order fails them.
Args command(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

const std::filesystem::path SYSTEM32 = "C:\\Windows\\System32";
const std::string POWERSHELL = (SYSTEM32 / "WindowsPowerShell" / "v1.0" / "powershell.exe").string();

struct WindowsBackendTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path base = dir.path() / "Orvane";
  std::filesystem::path logs = dir.path() / "logs";
  Journal journal;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>(&journal);
  // Each pause the backend requests, in order; the hook ignores its stop_token and returns at
  // once, so hardening takes no real time.
  std::vector<std::chrono::milliseconds> sleeps;
  // Arguments in order: install base, log directory, runner, the program's own path (the "Orvane
  // app" firewall rule names it), system directory, sleep hook and console sink.
  WindowsBackend backend{base,
                         logs,
                         runner,
                         dir.path() / "app" / "orvane.exe",
                         SYSTEM32,
                         [this](std::chrono::milliseconds d, std::stop_token) {
                           sleeps.push_back(d);
                           journal.add("sleep");
                         },
                         journal.console()};

  // The log directory exists before each test, so tap.log can be written straight into it.
  WindowsBackendTest() { std::filesystem::create_directories(logs); }
  std::string p(const std::filesystem::path& path) const { return path.string(); }
};

// A single quote inside a PowerShell single-quoted string is written twice, so the injection
// sample stays one literal; the four typographic single quotes U+2018 to U+201B are expected to be
// doubled as well, while guillemets and double quotes are left alone.
TEST(PowershellQuoted, DoublesEverySingleQuoteCharacter) {
  EXPECT_EQ(powershell_quoted("Orvane"), "Orvane");
  EXPECT_EQ(powershell_quoted("O'Brien's LAN"), "O''Brien''s LAN");
  EXPECT_EQ(powershell_quoted("x'; Remove-Item C:\\ -Recurse; '"), "x''; Remove-Item C:\\ -Recurse; ''");
  EXPECT_EQ(powershell_quoted("a\u2018b\u2019c\u201Ad\u201Be"),
            "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be");
  EXPECT_EQ(powershell_quoted("«Сеть» \"x\""), "«Сеть» \"x\"");
}

TEST(IfaceFromSetupOutput, FirstNonBlankName) {
  struct Case {
    std::string out;
    std::optional<std::string> name;
  };
  // A marker counts only at the very start of a line and only in upper case; its value is trimmed,
  // blank values are skipped, the first non-blank one wins, and a trailing \r is removed with the
  // whitespace.
  const std::vector<Case> cases = {
      {"Installing\r\nIFACE=Orvane\r\n", "Orvane"},
      {"IFACE=\nIFACE=   \nIFACE=Orvane 2\n", "Orvane 2"},
      {"IFACE=  Orvane 3 \t\nIFACE=Later\n", "Orvane 3"},
      {" IFACE=Indented\nxIFACE=Prefixed\niface=lower\n", std::nullopt},
      {"no marker at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iface_from_setup_output(c.out), c.name) << c.out;
  }
}

TEST_F(WindowsBackendTest, PathsAndLaunchShape) {
  EXPECT_EQ(backend.edge_exe(), base / "bin" / "n2n" / "edge.exe");
  EXPECT_EQ(backend.tap_inf(), base / "bin" / "tap-windows" / "win10" / "OemVista.inf");
  EXPECT_EQ(backend.tap_install(), base / "bin" / "tap-windows" / "tapinstall.exe");
  EXPECT_EQ(backend.setup_script(), base / "tap_setup.ps1");
  EXPECT_EQ(backend.extra_args(), (Args{"-x", "1"}));
  EXPECT_TRUE(backend.process_options().no_window);
}

TEST_F(WindowsBackendTest, AdapterStatusQueryAndItsReading) {
  struct Case {
    CommandResult result;
    std::string status;
  };
  // A warning line ahead of the answer is passed over and the answer is trimmed; blank output, a
  // program that never started and a timeout all read as unknown.
  const std::vector<Case> cases = {
      {FakeRunner::ok("missing\r\n"), "missing"},
      {FakeRunner::ok("WARNING: something\r\n  disabled  \r\n\r\n"), "disabled"},
      {FakeRunner::ok("up\r\n"), "up"},
      {FakeRunner::ok(" \r\n"), "unknown"},
      {FakeRunner::ok(""), "unknown"},
      {FakeRunner::not_started(), "unknown"},
      {FakeRunner::timed_out(), "unknown"},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference, which is fine because cases outlives each call.
    runner->answer([&](const auto&) { return c.result; });
    EXPECT_EQ(backend.adapter_status("Orvane"), c.status) << c.result.out;
  }
  // With the script cleared the runner answers ok(""), which is enough here because only the
  // recorded command is checked.
  runner->answer(nullptr);
  (void)backend.adapter_status("O'Net");
  const auto call = runner->calls().back();
  EXPECT_EQ(call.program, POWERSHELL);
  // The interface name sits inside single quotes with its apostrophe doubled: "O'Net" becomes
  // 'O''Net'.
  EXPECT_EQ(call.args, command("$a = Get-NetAdapter -Name 'O''Net' -ErrorAction SilentlyContinue; if (-not "
                               "$a) { 'missing' } elseif ($a.Status -eq 'Disabled') { 'disabled' } else { "
                               "'up' }"));
  EXPECT_EQ(call.timeout, 20s);
}

TEST_F(WindowsBackendTest, Hints) {
  EXPECT_EQ(backend.adapter_hint("Orvane", "disabled"),
            "Сетевой адаптер «Orvane» отключён в Windows.\n\nВключите его: Параметры → Сеть и Интернет → "
            "Дополнительные сетевые параметры → «Orvane» → Включить.\nЛибо запустите Orvane от имени "
            "администратора — он включит адаптер сам.");
  EXPECT_EQ(backend.adapter_hint("Orvane 2", "missing"),
            "Сетевой адаптер «Orvane 2» не найден (TAP-драйвер не установлен).\n\nЗапустите Orvane от "
            "имени администратора — драйвер поставится автоматически.");
  EXPECT_EQ(backend.adapter_hint("Orvane", "up"), std::nullopt);
  EXPECT_EQ(backend.adapter_hint("Orvane", "unknown"), std::nullopt);
}

// Unlike Linux, every process with the edge.exe image name is forced to end, whatever interface it
// serves; a runner that never started is absorbed without throwing.
TEST_F(WindowsBackendTest, KillsEveryEdgeExeByImageName) {
  runner->answer([](const auto&) { return FakeRunner::not_started(); });
  EXPECT_NO_THROW(backend.kill_stray_edges("Orvane"));
  ASSERT_EQ(runner->calls().size(), 1U);
  EXPECT_EQ(runner->calls()[0].program, (SYSTEM32 / "taskkill.exe").string());
  EXPECT_EQ(runner->calls()[0].args, (Args{"/IM", "edge.exe", "/F"}));
  EXPECT_EQ(runner->calls()[0].timeout, 10s);
}

// The first IFACE line is blank and is skipped; the second is trimmed to "Orvane 2". The stderr
// byte 0xE9 is not valid UTF-8.
TEST_F(WindowsBackendTest, EnsureTapRunsTheSetupScriptAndKeepsItsOutput) {
  runner->answer([](const auto&) {
    return FakeRunner::ok("Installing the TAP driver\r\nIFACE=\r\nIFACE=  Orvane 2 \r\n",
                          "tapinstall: caf\xE9\r\n");
  });
  EXPECT_EQ(backend.ensure_tap("Orvane"), "Orvane 2");
  ASSERT_EQ(runner->calls().size(), 1U);
  const auto call = runner->calls()[0];
  EXPECT_EQ(call.program, POWERSHELL);
  EXPECT_EQ(call.args, (Args{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                             p(base / "tap_setup.ps1"), "-Inf",
                             p(base / "bin" / "tap-windows" / "win10" / "OemVista.inf"), "-TapInstall",
                             p(base / "bin" / "tap-windows" / "tapinstall.exe"), "-Iface", "Orvane"}));
  EXPECT_EQ(call.timeout, 120s);
  // The log holds stdout and then stderr, with the invalid byte replaced by U+FFFD (the bytes EF
  // BF BD).
  EXPECT_EQ(testing::read_file(logs / "tap.log"),
            "Installing the TAP driver\r\nIFACE=\r\nIFACE=  Orvane 2 \r\ntapinstall: caf\xEF\xBF\xBD\r\n");
}

// A run that succeeds but names no interface still truncates and replaces the previous log, and
// prints nothing to the console.
TEST_F(WindowsBackendTest, EnsureTapWithoutANameReplacesTheOldLog) {
  testing::write_file(logs / "tap.log", "an older run's long output\n");
  runner->answer([](const auto&) { return FakeRunner::ok("IFACE=\n", ""); });
  EXPECT_EQ(backend.ensure_tap("Orvane"), std::nullopt);
  EXPECT_EQ(testing::read_file(logs / "tap.log"), "IFACE=\n");
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"run: " + POWERSHELL});  // no console line
}

TEST_F(WindowsBackendTest, EnsureTapFailuresPrintAndKeepTheName) {
  struct Case {
    std::string name;
    FakeRunner::Script script;
    bool log_unwritable;
    std::string console;
  };
  // Each failure yields no name plus one console line right after the run, so the journal grows by
  // exactly two entries: the run and the message.
  const std::vector<Case> cases = {
      {"time-out", [](const auto&) { return FakeRunner::timed_out(); }, false,
       "console: TAP setup: превышено время ожидания (120 с)"},
      {"no powershell", [](const auto&) { return FakeRunner::not_started(); }, false,
       "console: TAP setup: Process failed to start: No such file or directory"},
      {"log not writable", [](const auto&) { return FakeRunner::ok("IFACE=Orvane\n"); }, true,
       "console: TAP setup: не удалось записать " + p(logs / "tap.log")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(logs / "tap.log");
    if (c.log_unwritable) {
      // With a directory at the log's path the file cannot be opened for writing, so the output is
      // dropped even though the script ran.
      std::filesystem::create_directories(logs / "tap.log");  // a directory cannot be written as a file
    }
    runner->answer(c.script);
    const auto before = journal.entries().size();
    EXPECT_EQ(backend.ensure_tap("Orvane"), std::nullopt) << c.name;
    const auto entries = journal.entries();
    ASSERT_EQ(entries.size(), before + 2) << c.name;
    EXPECT_EQ(entries.back(), c.console) << c.name;
    // The log was removed before each case, so it is never a regular file afterwards: it is either
    // absent or the directory.
    EXPECT_EQ(std::filesystem::is_regular_file(logs / "tap.log"), false) << c.name;
  }
}

TEST_F(WindowsBackendTest, FirewallRulesForTheProgramAndTheEdge) {
  // Only the app rule's script fails to start; the edge rule is still attempted, and only the
  // failure is printed.
  runner->answer([](const FakeRunner::Call& call) {
    return call.args.back().find("'Orvane app'") != std::string::npos ? FakeRunner::not_started()
                                                                      : FakeRunner::ok("");
  });
  backend.ensure_firewall_rules();
  const auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2U);
  // Each rule is created only when no rule with that display name exists, so running this again
  // adds no duplicates.
  const auto rule = [](const std::string& name, const std::string& program) {
    return command("if (-not (Get-NetFirewallRule -DisplayName '" + name +
                   "' -ErrorAction SilentlyContinue)) { New-NetFirewallRule -DisplayName '" + name +
                   "' -Direction Inbound -Program '" + program + "' -Action Allow -Profile Any | Out-Null }");
  };
  EXPECT_EQ(calls[0].args, rule("Orvane app", p(dir.path() / "app" / "orvane.exe")));
  EXPECT_EQ(calls[1].args, rule("Orvane edge", p(base / "bin" / "n2n" / "edge.exe")));
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, POWERSHELL);
    EXPECT_EQ(call.timeout, 20s);
  }
  EXPECT_EQ(journal.count("console: FW rule: Orvane app Process failed to start: No such file or directory"),
            1);
  // A successful run prints nothing, so the journal holds just the two runs and the single failure
  // line.
  EXPECT_EQ(journal.entries().size(), 3U);  // two runs and one console line
}

TEST_F(WindowsBackendTest, FirewallRuleQuotesAnApostropheInThePath) {
  // The install base holds an apostrophe; this backend's sleep hook does nothing, since the test
  // calls only ensure_firewall_rules.
  WindowsBackend quoted{dir.path() / "O'Neil",     logs,     runner,
                        dir.path() / "orvane.exe", SYSTEM32, [](auto, auto) {},
                        journal.console()};
  quoted.ensure_firewall_rules();
  const auto script = runner->calls().back().args.back();
  // The apostrophe is doubled inside the quoted -Program path: "O'Neil" appears as "O''Neil".
  EXPECT_NE(script.find("-Program '" + p(dir.path() / "O''Neil" / "bin" / "n2n" / "edge.exe") + "'"),
            std::string::npos)
      << script;
}

// Failing and working runs must give the same sequence: six runs of the same script with a 15 s
// timeout each, the console line once right after the first run, and a 3 s pause after every run,
// the last one included.
TEST_F(WindowsBackendTest, HardenRunsSixTimesWithOneConsoleLine) {
  for (const bool fail : {false, true}) {
    journal.clear();
    sleeps.clear();
    const auto calls_before = runner->calls().size();
    runner->answer([fail](const auto&) { return fail ? FakeRunner::not_started() : FakeRunner::ok(""); });
    backend.harden("Orvane 2", {});
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size() - calls_before, 6U);
    for (auto i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].program, POWERSHELL);
      EXPECT_EQ(calls[i].timeout, 15s);
      EXPECT_EQ(calls[i].args, command(WindowsBackend::harden_script("Orvane 2")));
    }
    // The line comes once, right after the first run; every run is followed by a pause.
    const std::string line = "console: Фаервол: разрешён оверлей 100.64.0.0/16.";
    std::vector<std::string> expected{"run: " + POWERSHELL, line, "sleep"};
    for (int i = 1; i < 6; ++i) {
      expected.insert(expected.end(), {"run: " + POWERSHELL, "sleep"});
    }
    EXPECT_EQ(journal.entries(), expected) << (fail ? "failing runs" : "working runs");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(6, 3s));
  }
}

TEST(WindowsBackendHarden, OverlayRulesHoldOnlyOnTheOverlayAdapter) {
  // 100.64.0.0/16 is carrier-grade NAT space: without the adapter alias the rules would admit
  // the provider's other customers on the physical interface. An existing rule is narrowed too.
  EXPECT_EQ(
      WindowsBackend::harden_script("O'Net 2"),
      "$r = Get-NetFirewallRule -DisplayName 'Orvane overlay' -ErrorAction SilentlyContinue; if ($r) { $r "
      "| Set-NetFirewallRule -InterfaceAlias 'O''Net 2' } else { New-NetFirewallRule -DisplayName 'Orvane "
      "overlay' -Direction Inbound -RemoteAddress 100.64.0.0/16 -InterfaceAlias 'O''Net 2' -Action Allow "
      "-Profile Any | Out-Null }; $r = Get-NetFirewallRule -DisplayName 'Orvane ICMP' -ErrorAction "
      "SilentlyContinue; if ($r) { $r | Set-NetFirewallRule -InterfaceAlias 'O''Net 2' } else { "
      "New-NetFirewallRule -DisplayName 'Orvane ICMP' -Direction Inbound -Protocol ICMPv4 -IcmpType 8 "
      "-RemoteAddress 100.64.0.0/16 -InterfaceAlias 'O''Net 2' -Action Allow -Profile Any | Out-Null }; "
      "Set-NetConnectionProfile -InterfaceAlias 'O''Net 2' -NetworkCategory Private -ErrorAction "
      "SilentlyContinue");
}

TEST_F(WindowsBackendTest, SystemCommandsRunByTheirFullSystemPath) {
  // Elevated, a bare name would find a planted powershell.exe or taskkill.exe in our directory.
  backend.kill_stray_edges("Orvane");
  (void)backend.adapter_status("Orvane");
  (void)backend.ensure_tap("Orvane");
  backend.ensure_firewall_rules();
  backend.harden("Orvane", {});
  const std::set<std::string> allowed = {POWERSHELL, (SYSTEM32 / "taskkill.exe").string()};
  const auto calls = runner->calls();
  // One taskkill, one status query, one TAP setup, two firewall rules and six hardening runs:
  // eleven calls.
  ASSERT_EQ(calls.size(), 1U + 1U + 1U + 2U + 6U);
  for (const auto& call : calls) {
    EXPECT_TRUE(allowed.contains(call.program)) << call.program;
  }
}

TEST_F(WindowsBackendTest, HardenEndsOnceStopIsRequested) {
  std::stop_source source;
  int runs = 0;
  runner->answer([&](const auto&) {
    // The stop comes during the second run, and the hook's pause ignores it, so the loop must
    // check the token itself to skip a third run.
    if (++runs == 2) {
      source.request_stop();  // a stop during the second run: no third one
    }
    return FakeRunner::ok("");
  });
  backend.harden("Orvane", source.get_token());
  EXPECT_EQ(runs, 2);
}

TEST_F(WindowsBackendTest, DefaultPauseIsCutShortByAStop) {
  // nullptr takes the backend's own pause in place of a hook.
  WindowsBackend real_sleep{base,     logs,    runner,           dir.path() / "orvane.exe",
                            SYSTEM32, nullptr, journal.console()};
  std::stop_source source;
  runner->answer([&](const auto&) {
    source.request_stop();
    return FakeRunner::ok("");
  });
  // Six pauses of three seconds each unless the stop cuts the first one short.
  real_sleep.harden("Orvane", source.get_token());
  // The stop was requested during the first run, so no second run follows.
  EXPECT_EQ(runner->calls().size(), 1U);
}

// tap.log is a symlink to an outside file; after ensure_tap the target must be unchanged, and the
// log must be a regular file holding the new output.
TEST_F(WindowsBackendTest, TapLogReplacesALinkInsteadOfWritingThroughIt) {
  const auto victim = dir.path() / "system-file";
  testing::write_file(victim, "precious\n");
  std::filesystem::create_symlink(victim, logs / "tap.log");
  runner->answer([](const auto&) { return FakeRunner::ok("IFACE=Orvane\n"); });
  EXPECT_EQ(backend.ensure_tap("Orvane"), "Orvane");
  EXPECT_EQ(testing::read_file(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(logs / "tap.log"));
  EXPECT_EQ(testing::read_file(logs / "tap.log"), "IFACE=Orvane\n");
}

}  // namespace
}  // namespace orvane
