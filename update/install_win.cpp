/*
 * Windows half of the install step: a plain update directory under the temporary root, exclusive
 * file creation that does not follow reparse points, and a Starter built on CreateProcessW with
 * UTF-8 text widened to UTF-16.
 */
#include <windows.h>

#include <fstream>

#include "update/install_platform.h"

namespace orvane::update {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  // Two passes: the first call asks for the UTF-16 length and the second fills the string; a first
  // pass returning 0 leaves an empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring quoted(const std::wstring& arg) {
  // Double quotes keep a path or argument with spaces as one command-line token.
  return L"\"" + arg + L"\"";
}

}  // namespace

// %TEMP% is the user's own on Windows; the directory only keeps the files together.
std::optional<std::filesystem::path> private_update_dir(const std::filesystem::path& temp_root,
                                                        std::string& error) {
  const std::filesystem::path dir = temp_root / "orvane-update";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // symlink_status does not follow a link, so a link named orvane-update is refused; a failed
  // creation also shows up here.
  const auto status = std::filesystem::symlink_status(dir, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    error = dir.string() + " не каталог (или ссылка) — отказ";
    return std::nullopt;
  }
  return dir;
}

bool create_fresh_file(const std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  // A removal error is ignored, because CREATE_NEW then fails while anything is still at the path.
  std::filesystem::remove(path, ec);
  // FILE_FLAG_OPEN_REPARSE_POINT keeps a reparse point from being followed, and share mode 0 keeps
  // others out while the handle is open.
  HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "create " + path.string() + ": ошибка " + std::to_string(GetLastError());
    return false;
  }
  CloseHandle(handle);
  return true;
}

Starter system_starter() {
  return [](const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
      // The variables are set on this process and stay in its environment after the call.
      SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());  // inherited by the child
    }
    std::wstring line = quoted(program.wstring());
    for (const auto& arg : args) {
      line += L" " + quoted(widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // DETACHED_PROCESS gives the child no console and FALSE passes on no handles; the command line
    // repeats the program as its first quoted token.
    if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
      return false;
    }
    // Both handles are closed at once, since the child is not waited on.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
  };
}

}  // namespace orvane::update
