// The process environment on Windows; there is no user database to ask. Variables are read in
// their wide form and handed on as UTF-8: the narrow C runtime would pass them through the ANSI
// code page and lose every letter outside it (a Cyrillic account name, say).
#include <windows.h>

#include <vector>

#include "client/os/paths.h"
#include "client/os/win32_text.h"

namespace orvane {

namespace {

std::optional<std::string> wide_env(const std::string& name) {
  const std::wstring wide_name = win::widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (length < buffer.size()) {
      return win::narrow(std::wstring(buffer.data(), length));
    }
    buffer.resize(length);  // the length asked for includes the terminator
  }
}

std::string current_home() {
  return wide_env("USERPROFILE").value_or(std::string{});
}

}  // namespace

PathEnvironment system_path_environment() {
  PathEnvironment environment;
  environment.env = wide_env;
  environment.current_home = current_home;
  return environment;
}

}  // namespace orvane
