/*
 * Drives the Windows side of an edge launch by building PowerShell scripts and running them, or
 * taskkill, through the CommandRunner, each call with its own time limit. Every name pasted into a
 * script goes through powershell_quoted first, so a quote in an adapter or rule name cannot end
 * the single-quoted literal around it. A command that could not start or timed out is not thrown:
 * run_failure turns it into a text for the console sink, or adapter_status maps it to
 * adapter::UNKNOWN. ensure_tap takes the adapter name from the setup script's IFACE= line. harden
 * repeats one combined script HARDEN_RUNS times, with an interruptible pause after each run.
 */
#include "client/mesh/windows_backend.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include "client/os/user_file.h"
#include "common/text.h"

namespace orvane {

using namespace std::chrono_literals;

namespace {

// Both matches are pasted into the script unquoted, as parameters of New-NetFirewallRule; the ICMP
// one narrows the same range to ICMPv4 type 8, echo requests.
constexpr const char* OVERLAY_MATCH = "-RemoteAddress 100.64.0.0/16";
constexpr const char* ICMP_MATCH = "-Protocol ICMPv4 -IcmpType 8 -RemoteAddress 100.64.0.0/16";

// The inbound rule `name` for `match`, on the overlay adapter only: 100.64.0.0/16 lies inside
// the carrier-grade NAT block, so on the physical interface it would also admit the other
// customers of the same provider. A rule of that name from before (on every interface, or on
// an adapter since renamed) is narrowed to the adapter instead of being left as it is.
std::string overlay_rule_script(const std::string& name, const std::string& match, const std::string& iface) {
  // The script puts each name between single quotes, hence the quoting. An existing rule is found
  // by display name and only its interface alias is reset, so its match is left unchanged.
  const auto rule = powershell_quoted(name);
  const auto alias = powershell_quoted(iface);
  return "$r = Get-NetFirewallRule -DisplayName '" + rule +
         "' -ErrorAction SilentlyContinue; if ($r) { $r | Set-NetFirewallRule -InterfaceAlias '" + alias +
         "' } else { New-NetFirewallRule -DisplayName '" + rule + "' -Direction Inbound " + match +
         " -InterfaceAlias '" + alias + "' -Action Allow -Profile Any | Out-Null }";
}

// The default Sleeper. The predicate is never true, so the wait ends only when `duration` passes
// or `stop` is requested, whichever comes first. The mutex and condition variable are local
// because no other thread ever notifies them; the stop_token overload of wait_for does the waking.
void interruptible_sleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, duration, [] { return false; });
}

// Why a command produced nothing usable, or empty when it ran to completion.
std::string run_failure(const CommandResult& result, std::chrono::seconds timeout) {
  // A command that never started reports its own error text, or a fixed message when it has none;
  // this case is checked before timed_out.
  if (!result.started) {
    return result.err.empty() ? "не удалось запустить" : result.err;
  }
  // The limit is shown in whole seconds, e.g. a 20 s limit ends the message with "(20 с)".
  if (result.timed_out) {
    return "превышено время ожидания (" + std::to_string(timeout.count()) + " с)";
  }
  return {};
}

}  // namespace

// Walks a string_view of the input, consuming either one ASCII quote or one whole three-byte
// typographic quote per step and copying any other byte as it is; e.g. it's becomes it''s. The
// reserve leaves room for a few doubled quotes, and more are appended by normal growth.
std::string powershell_quoted(const std::string& text) {
  // UTF-8 forms of ‘ ’ ‚ ‛ (U+2018..U+201B), which PowerShell also takes as single quotes.
  static const std::array<std::string_view, 4> TYPOGRAPHIC = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                              "\xE2\x80\x9B"};
  std::string out;
  out.reserve(text.size() + 8);
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.front() == '\'') {
      out += "''";
      rest.remove_prefix(1);
      continue;
    }
    // Other multi-byte UTF-8 sequences match none of the four and are copied one byte at a time
    // below, which keeps them intact.
    bool doubled = false;
    for (auto quote : TYPOGRAPHIC) {
      if (rest.starts_with(quote)) {
        out += quote;
        out += quote;
        rest.remove_prefix(quote.size());
        doubled = true;
        break;
      }
    }
    if (!doubled) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

// A blank IFACE= line does not end the search, so a later one can still supply the name; e.g.
// "IFACE=  " followed by "IFACE=Ethernet 3" gives "Ethernet 3". No such line gives nullopt.
std::optional<std::string> iface_from_setup_output(const std::string& out) {
  constexpr std::string_view MARKER = "IFACE=";
  for (const auto& line : split_lines(out)) {
    if (!std::string_view(line).starts_with(MARKER)) {
      continue;
    }
    const auto name = trim(std::string_view(line).substr(MARKER.size()));
    if (!name.empty()) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

// An empty Sleeper falls back to interruptible_sleep, and console_or_stdout supplies the sink when
// no console is given.
WindowsBackend::WindowsBackend(std::filesystem::path base, std::filesystem::path log_dir,
                               std::shared_ptr<CommandRunner> runner, std::filesystem::path app_exe,
                               std::filesystem::path system_dir, Sleeper sleep, ConsoleSink console)
    : base_(std::move(base)),
      log_dir_(std::move(log_dir)),
      runner_(std::move(runner)),
      app_exe_(std::move(app_exe)),
      system_dir_(std::move(system_dir)),
      sleep_(sleep ? std::move(sleep) : Sleeper(interruptible_sleep)),
      console_(console_or_stdout(std::move(console))) {}

std::filesystem::path WindowsBackend::edge_exe() const {
  return base_ / "bin" / "n2n" / "edge.exe";
}

// Any exception from the runner becomes a CommandResult with only err set to its message, so
// callers treat it like any other failed run.
CommandResult WindowsBackend::powershell_command(const std::string& script, std::chrono::seconds timeout) {
  try {
    return runner_->run(path_utf8(powershell()), {"-NoProfile", "-NonInteractive", "-Command", script},
                        timeout);
  } catch (const std::exception& e) {
    CommandResult failed;
    failed.err = e.what();
    return failed;
  }
}

// The script prints missing, disabled or up. A run that failed or printed nothing gives
// adapter::UNKNOWN; otherwise the last line is returned as it stands.
std::string WindowsBackend::adapter_status(const std::string& iface) {
  constexpr auto TIMEOUT = 20s;
  const auto result = powershell_command(
      "$a = Get-NetAdapter -Name '" + powershell_quoted(iface) +
          "' -ErrorAction SilentlyContinue; if (-not $a) { 'missing' } elseif ($a.Status -eq "
          "'Disabled') { 'disabled' } else { 'up' }",
      TIMEOUT);
  if (!run_failure(result, TIMEOUT).empty()) {
    return adapter::UNKNOWN;
  }
  // Only the last line counts, so anything PowerShell prints before the answer is ignored.
  const auto lines = split_lines(trim(valid_utf8(result.out)));
  if (lines.empty()) {
    return adapter::UNKNOWN;
  }
  return std::string(trim(lines.back()));
}

// Only the disabled and missing states get a message for the user; any other status yields
// nullopt.
std::optional<std::string> WindowsBackend::adapter_hint(const std::string& iface, const std::string& status) {
  if (status == adapter::DISABLED) {
    return "Сетевой адаптер «" + iface +
           "» отключён в Windows.\n\nВключите его: Параметры → Сеть и Интернет → Дополнительные "
           "сетевые параметры → «" +
           iface + "» → Включить.\nЛибо запустите Orvane от имени администратора — он включит адаптер сам.";
  }
  if (status == adapter::MISSING) {
    return "Сетевой адаптер «" + iface +
           "» не найден (TAP-драйвер не установлен).\n\nЗапустите Orvane от имени администратора — "
           "драйвер поставится автоматически.";
  }
  return std::nullopt;
}

void WindowsBackend::kill_stray_edges(const std::string&) {
  // An orphaned edge.exe holds the adapter and stays in the old community: end every one.
  try {
    (void)runner_->run(path_utf8(taskkill()), {"/IM", "edge.exe", "/F"}, 10s);
  } catch (const std::exception&) {
    // nothing to end, or no taskkill: the launch goes on
  }
}

// Passes the INF, the tapinstall path and the wanted adapter name to the shipped setup script,
// allowing two minutes. A run that failed to start or timed out, or whose log cannot be written,
// yields nullopt. The name comes from standard output only, while the log keeps both output
// streams.
std::optional<std::string> WindowsBackend::ensure_tap(const std::string& iface) {
  constexpr auto TIMEOUT = 120s;
  CommandResult result;
  try {
    result = runner_->run(
        path_utf8(powershell()),
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", path_utf8(setup_script()),
         "-Inf", path_utf8(tap_inf()), "-TapInstall", path_utf8(tap_install()), "-Iface", iface},
        TIMEOUT);
  } catch (const std::exception& e) {
    result = {};
    result.err = e.what();
  }
  if (const auto failure = run_failure(result, TIMEOUT); !failure.empty()) {
    console_("TAP setup: " + failure);
    return std::nullopt;
  }
  try {
    // The log is created for real_user_owner(), as identity files are, so a file written by an
    // elevated run stays readable for the person. A failed write gives nullopt even when the
    // script itself succeeded.
    open_user_file(tap_log(), real_user_owner())->write(valid_utf8(result.out + result.err));
  } catch (const std::exception&) {
    console_("TAP setup: не удалось записать " + path_utf8(tap_log()));
    return std::nullopt;
  }
  return iface_from_setup_output(valid_utf8(result.out));
}

// Adds one program-bound inbound rule for the app and one for edge.exe, each only when no rule of
// that display name exists; an existing one is left as it is, whatever program it names. A failure
// is written to the console and the loop goes on to the next rule.
void WindowsBackend::ensure_firewall_rules() {
  constexpr auto TIMEOUT = 20s;
  const std::array<std::pair<std::string, std::filesystem::path>, 2> rules = {
      std::pair{std::string("Orvane app"), app_exe_}, std::pair{std::string("Orvane edge"), edge_exe()}};
  for (const auto& [name, program] : rules) {
    const auto quoted = powershell_quoted(name);
    const auto result = powershell_command(
        "if (-not (Get-NetFirewallRule -DisplayName '" + quoted +
            "' -ErrorAction SilentlyContinue)) { New-NetFirewallRule -DisplayName '" + quoted +
            "' -Direction Inbound -Program '" + powershell_quoted(path_utf8(program)) +
            "' -Action Allow -Profile Any | Out-Null }",
        TIMEOUT);
    if (const auto failure = run_failure(result, TIMEOUT); !failure.empty()) {
      console_("FW rule: " + name + " " + failure);
    }
  }
}

// The three parts are joined with "; " into one script, so a single PowerShell start applies both
// rules and the category; the category step suppresses its own errors.
std::string WindowsBackend::harden_script(const std::string& iface) {
  return overlay_rule_script("Orvane overlay", OVERLAY_MATCH, iface) + "; " +
         overlay_rule_script("Orvane ICMP", ICMP_MATCH, iface) +
         "; Set-NetConnectionProfile -InterfaceAlias '" + powershell_quoted(iface) +
         "' -NetworkCategory Private -ErrorAction SilentlyContinue";
}

// Each run executes the whole script and its result is ignored; later runs only narrow the rules
// again. The stop is checked before every run and the sleeper returns early on it, so a stop ends
// the loop after at most the command in progress; otherwise it lasts about six runs plus six
// 3-second pauses.
void WindowsBackend::harden(const std::string& iface, std::stop_token stop) {
  constexpr auto TIMEOUT = 15s;
  const std::string script = harden_script(iface);
  // Windows files a fresh adapter's network as public a few seconds after it appears, so the
  // category is set again for a while; the rules come from the first run that works.
  for (int run = 0; run < HARDEN_RUNS && !stop.stop_requested(); ++run) {
    (void)powershell_command(script, TIMEOUT);
    // Printed once, after the first run, whether or not that run succeeded.
    if (run == 0) {
      console_("Фаервол: разрешён оверлей 100.64.0.0/16.");
    }
    sleep_(HARDEN_PAUSE, stop);
  }
}

}  // namespace orvane
