/*
 * On Windows, elevation is checked with IsUserAnAdmin and started through the shell's runas verb.
 */
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include "ui/shell/elevation.h"

namespace orvane::shell {

bool is_admin() {
  return IsUserAnAdmin() != FALSE;
}

bool run_as_admin(const std::filesystem::path& exe) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"runas", exe.wstring().c_str(), L"", nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports success with a value above 32; smaller values are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace orvane::shell
