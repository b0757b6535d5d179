// The child the Windows tests start. Modes (first argument):
//   report NAME HANDLE ... one line per argument, the variable NAME, and whether the handle
//                          value HANDLE is open in this process ("handle 123 open|closed")
//   oem866                 "Привет" in code page 866 on standard output, "ошибка" on standard
//                          error, exit code 3
//   sleep                  waits a minute
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/os/win32_text.h"

namespace {

void put(DWORD which, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv + 1, argv + count);
  LocalFree(argv);
  if (args.empty()) {
    return 2;
  }
  if (args[0] == L"oem866") {
    put(STD_OUTPUT_HANDLE, "\x8F\xE0\xA8\xA2\xA5\xE2\r\n");
    put(STD_ERROR_HANDLE, "\xAE\xE8\xA8\xA1\xAA\xA0\r\n");
    return 3;
  }
  if (args[0] == L"sleep") {
    Sleep(60000);
    return 0;
  }
  if (args[0] != L"report" || args.size() < 3) {
    return 2;
  }
  std::string out;
  for (const auto& arg : args) {
    out += "arg=" + orvane::win::narrow(arg) + "\n";
  }
  std::vector<wchar_t> value(32768);
  const DWORD length =
      GetEnvironmentVariableW(args[1].c_str(), value.data(), static_cast<DWORD>(value.size()));
  out += "env=" +
         (length == 0 ? std::string("<unset>") : orvane::win::narrow(std::wstring(value.data(), length))) +
         "\n";
  const auto handle =
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(args[2].c_str(), nullptr, 10)));
  DWORD flags = 0;
  out += "handle " + orvane::win::narrow(args[2]) +
         (GetHandleInformation(handle, &flags) ? " open" : " closed") + "\n";
  put(STD_OUTPUT_HANDLE, out);
  return 0;
}
