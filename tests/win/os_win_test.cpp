// client/os on Windows, run under Wine: process creation, wide paths and environment, the
// command runner, user and private files, the loopback socket.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <cstring>
#include <thread>

#include "client/os/executable_path.h"
#include "client/os/loopback_udp.h"
#include "client/os/paths.h"
#include "client/os/private_file.h"
#include "client/os/process_command_runner.h"
#include "client/os/process_launcher.h"
#include "client/os/user_file.h"
#include "client/os/win32_text.h"
#include "tests/win/win_test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wintest::child_exe;
using wintest::TempDir;

// Letters outside the ANSI code page of any one locale: Cyrillic, Polish, Japanese.
const std::wstring WIDE_NAME = L"Иван Łukasz 日本";

// Polls every 10 ms for up to 1000 rounds, about ten seconds, and reports whether the child has
// ended.
bool wait_exit(ChildProcess& child) {
  for (int i = 0; i < 1000 && child.running(); ++i) {
    Sleep(10);
  }
  return !child.running();
}

// The child reports every argument, the variable and whether the event's handle value is open in
// it, so the expected log shows that spaces, quotes, a trailing backslash and an empty argument
// survive quoting, that the Cyrillic value reaches the environment and that the inheritable event
// is closed in the child.
TEST(WinLauncher, ChildGetsItsArgumentsEnvironmentAndOnlyTheLogHandle) {
  TempDir dir(WIDE_NAME);
  const auto log = open_user_file(dir.path() / L"n2n-журнал.log", {});
  // A handle of ours that is inheritable: CreateProcessW with bInheritHandles would pass it on
  // unless the handle list holds the launch to the output alone.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE leaked = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(leaked, nullptr);
  // The handle's numeric value is passed as text, and the child looks up the same number in its
  // own handle table.
  const auto leaked_value = std::to_string(reinterpret_cast<std::uintptr_t>(leaked));

  LaunchRequest request;
  request.program = child_exe();
  request.args = {"report", "N2N_KEY", leaked_value, "с пробелом", "quote\"inside", "trailing\\", ""};
  request.env = {{"N2N_KEY", "ключ-" + win::narrow(WIDE_NAME)}};
  request.options.no_window = true;
  auto child = make_process_launcher()->launch(request, *log);
  ASSERT_TRUE(wait_exit(*child));
  // The event is closed only after the child has exited, so it stayed open in this process the
  // whole time the child ran.
  CloseHandle(leaked);
  EXPECT_EQ(log->contents(), "arg=report\narg=N2N_KEY\narg=" + leaked_value +
                                 "\narg=с пробелом\narg=quote\"inside\narg=trailing\\\narg=\nenv=ключ-" +
                                 win::narrow(WIDE_NAME) + "\nhandle " + leaked_value + " closed\n");
}

// A missing program must throw std::system_error whose code is the Win32 error, here
// ERROR_FILE_NOT_FOUND.
TEST(WinLauncher, ARefusedLaunchCarriesTheSystemsMessage) {
  TempDir dir;
  const auto log = open_user_file(dir.path() / L"n2n.log", {});
  LaunchRequest request;
  request.program = dir.path() / L"нет.exe";
  try {
    (void)make_process_launcher()->launch(request, *log);
    ADD_FAILURE() << "launched a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(static_cast<DWORD>(e.code().value()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << e.what();
  }
}

// The profile directory is expected under APPDATA as Orvane while APPDATA is set, and under
// USERPROFILE as .orvane once it is cleared; ORVANE_REAL_HOME is removed first so it cannot affect
// real_user_home.
TEST(WinPaths, WideEnvironmentBecomesTheRightPath) {
  const std::wstring appdata = L"C:\\users\\" + WIDE_NAME + L"\\AppData\\Roaming";
  const std::wstring profile = L"C:\\users\\" + WIDE_NAME;
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", appdata.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"USERPROFILE", profile.c_str()));
  SetEnvironmentVariableW(L"ORVANE_REAL_HOME", nullptr);
  EXPECT_EQ(profile_dir().wstring(), appdata + L"\\Orvane");
  EXPECT_EQ(real_user_home().wstring(), profile);
  EXPECT_EQ(system_path_environment().env("APPDATA"), win::narrow(appdata));
  EXPECT_EQ(system_path_environment().env("ORVANE_NO_SUCH_VARIABLE"), std::nullopt);
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  EXPECT_EQ(profile_dir().wstring(), profile + L"\\.orvane");
}

TEST(WinPaths, ExecutableAndSystemDirectory) {
  // The expected name is the test binary's own file name.
  EXPECT_EQ(running_executable().filename(), L"orvane_win_tests.exe");
  EXPECT_TRUE(running_executable().is_absolute());
  const auto system = system_directory();
  EXPECT_TRUE(system.is_absolute()) << win::path_text(system);
  // CharLowerW lowers the copy in place, so System32 and system32 both match.
  EXPECT_EQ(CharLowerW(std::wstring(system.filename().wstring()).data()), std::wstring(L"system32"));
  EXPECT_TRUE(fs::exists(system / L"cmd.exe"));
}

TEST(WinText, ConsoleCodePage866BecomesUtf8) {
  EXPECT_EQ(win::from_code_page("\x8F\xE0\xA8\xA2\xA5\xE2\r\n", 866), "Привет\r\n");
  // An empty input must give an empty result.
  EXPECT_EQ(win::from_code_page("", 866), "");
}

TEST(WinRunner, OutputIsReadInTheConsoleCodePage) {
  // The child writes code page 866 bytes, as PowerShell does on a Russian system; they are no
  // UTF-8. Under a Russian Wine locale the OEM code page is 866 and the text reads back exactly.
  const std::string out = "\x8F\xE0\xA8\xA2\xA5\xE2\r\n";
  const std::string err = "\xAE\xE8\xA8\xA1\xAA\xA0\r\n";
  ProcessCommandRunner runner;
  // The child writes fixed bytes to both streams and exits with 3; the expectations follow the OEM
  // code page of whatever locale Wine runs in, and the exact Cyrillic text is checked only when
  // that page is 866.
  const auto r = runner.run(win::path_text(child_exe()), {"oem866"}, 20s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, win::from_code_page(out, GetOEMCP()));
  EXPECT_EQ(r.err, win::from_code_page(err, GetOEMCP()));
  if (GetOEMCP() == 866) {
    EXPECT_EQ(r.out, "Привет\r\n");
    EXPECT_EQ(r.err, "ошибка\r\n");
  }
}

// The same check as the launcher test, but through ProcessCommandRunner: the unset variable must
// read <unset> and the inheritable event must be closed in the child.
TEST(WinRunner, ArgumentsPassIntactAndNothingElseIsInherited) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE leaked = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(leaked));
  ProcessCommandRunner runner;
  const auto r =
      runner.run(win::path_text(child_exe()), {"report", "ORVANE_UNSET", value, "a b; c", "«Сеть»"}, 20s);
  CloseHandle(leaked);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The child writes UTF-8, which the runner reads in the console code page: the wide argument
  // is compared in that reading.
  EXPECT_NE(r.out.find("arg=a b; c\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("env=<unset>\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("handle " + value + " closed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(win::from_code_page("arg=«Сеть»\n", GetOEMCP())), std::string::npos) << r.out;
}

TEST(WinRunner, SystemProgramByFullPath) {
  ProcessCommandRunner runner;
  // cmd.exe is named by its absolute path under the system directory, and its exit code 7 must
  // come back unchanged.
  const auto r = runner.run(win::path_text(system_directory() / L"cmd.exe"), {"/c", "exit 7"}, 20s);
  EXPECT_TRUE(r.started) << r.err;
  EXPECT_EQ(r.exit_code, 7);
}

TEST(WinRunner, MissingProgramAndTimeout) {
  ProcessCommandRunner runner;
  // A program that cannot start yields started false, exit code -1 and a message in err, rather
  // than an exception.
  const auto missing = runner.run("C:\\nonexistent\\program.exe", {}, 5s);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.err.empty());

  // The sleep mode waits a minute, so a 500 ms limit must end in timed_out with exit code -1.
  const auto slow = runner.run(win::path_text(child_exe()), {"sleep"}, 500ms);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
}

TEST(WinUserFile, CreatesTruncatesAndReadsThroughItsOwnHandle) {
  TempDir dir(WIDE_NAME);
  const auto path = dir.path() / L"tap-журнал.log";
  // Earlier content is written first so the test can show that opening truncates it.
  wintest::write_file(path, "an older run\n");
  auto file = open_user_file(path, {});
  EXPECT_EQ(file->contents(), "");
  file->write("первая\n");
  file->write("second\n");
  EXPECT_EQ(file->contents(), "первая\nsecond\n");
  // Reading the contents must not move the write position, so the next write still appends.
  file->write("third\n");  // reading did not move the writing position
  EXPECT_EQ(file->contents(), "первая\nsecond\nthird\n");
}

// The log path is made a hard link to another file; writing through open_user_file must leave that
// file's content alone and give the log path its own new content.
TEST(WinUserFile, AHardLinkIsReplacedNotWrittenThrough) {
  TempDir dir;
  const auto victim = dir.path() / L"system.ini";
  wintest::write_file(victim, "precious\n");
  const auto path = dir.path() / L"n2n.log";
  ASSERT_TRUE(CreateHardLinkW(path.wstring().c_str(), victim.wstring().c_str(), nullptr));
  open_user_file(path, {})->write("ours\n");
  EXPECT_EQ(wintest::read_file(victim), "precious\n");
  EXPECT_EQ(wintest::read_file(path), "ours\n");
}

TEST(WinUserFile, DirectoriesWithWideNames) {
  TempDir dir;
  const auto logs = dir.path() / WIDE_NAME / L"Orvane" / L"logs";
  // Called twice, because creating directories that already exist must not fail.
  create_user_directories(logs, {});
  create_user_directories(logs, {});
  EXPECT_TRUE(fs::is_directory(logs));
  // On Windows the real user owner compares equal to a default FileOwner.
  EXPECT_EQ(real_user_owner(), FileOwner{});
}

TEST(WinPrivateFile, ReplacesAtomicallyUnderAWideName) {
  TempDir dir(WIDE_NAME);
  const auto path = dir.path() / L"identity-личное.json";
  // Writing twice must leave only the second content, and no .tmp file may remain beside it.
  write_private_file(path, "first");
  write_private_file(path, "второй");
  EXPECT_EQ(wintest::read_file(path), "второй");
  EXPECT_FALSE(fs::exists(path.wstring() + L".tmp"));

  // Wine keeps no access lists on a Unix file system, so the owner-only list is not checked
  // here: the file is created with it on Windows.

  try {
    // The parent directory does not exist, so writing must throw runtime_error whose message names
    // the path, checked through its Cyrillic part.
    write_private_file(dir.path() / L"нет" / L"x.json", "x");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("нет"), std::string::npos) << e.what();
  }
}

// Binds a UDP socket to loopback on port 0 and reads the chosen port back with getsockname; a
// thread answers the first datagram with three replies to its sender.
TEST(WinLoopback, ExchangesDatagramsWithALocalResponder) {
  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET server = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  std::string request;
  std::thread responder([&] {
    char buffer[512];
    sockaddr_in from{};
    int from_length = sizeof from;
    const int n =
        ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n > 0) {
      request.assign(buffer, static_cast<std::size_t>(n));
      for (const char* reply : {"one", "two", "three"}) {
        ::sendto(server, reply, static_cast<int>(std::strlen(reply)), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
      }
    }
  });
  std::vector<std::string> replies;
  // The callback returns false after the second datagram, so udp_exchange stops and "three" is
  // never collected even though it was sent.
  udp_exchange(ntohs(address.sin_port), "r orvane edges\n", 5s, [&](const std::string& datagram) {
    replies.push_back(datagram);
    return replies.size() < 2;  // enough after two
  });
  // The responder is joined before the socket is closed, because it still uses the socket.
  responder.join();
  ::closesocket(server);
  WSACleanup();
  EXPECT_EQ(request, "r orvane edges\n");
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace orvane
