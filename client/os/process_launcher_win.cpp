/*
 * Starts child processes on Windows with CreateProcessW. The output handle is duplicated as an
 * inheritable copy, and a handle-list attribute limits inheritance to that copy. The environment
 * block is rebuilt with the request's variables. The process handle is wrapped in a WinChild,
 * which owns it, polls it in running() and ends it in terminate(). Scope guards release the
 * duplicate and the attribute list whether launch returns or throws.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

#include "client/os/process_launcher.h"
#include "client/os/win32_text.h"

namespace orvane {

namespace {

// Called right after the failing call, so GetLastError still holds that call's code.
std::system_error last_error(const std::string& what) {
  const DWORD code = GetLastError();
  return {static_cast<int>(code), std::system_category(), what + ": " + win::system_message(code)};
}

class WinChild final : public ChildProcess {
 public:
  explicit WinChild(HANDLE process) : process_(process) {}
  ~WinChild() override { CloseHandle(process_); }
  WinChild(const WinChild&) = delete;
  WinChild& operator=(const WinChild&) = delete;

  // A zero timeout makes this a poll. Only WAIT_TIMEOUT counts as running; a signalled handle or a
  // failed wait both read as ended.
  bool running() override { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // Ends the child at once with exit code 1, and does not wait for it.
  void terminate() override { TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
};

// Our environment block without the names the request sets, then the request's values.
std::vector<wchar_t> child_environment(const LaunchRequest& request) {
  std::vector<std::wstring> entries;
  // The block is NUL-terminated entries closed by an empty one. If the block is null, only the
  // request's variables remain.
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      // Names compare case-insensitively with the '=' included. A request for PATH drops an
      // inherited Path=..., but keeps PATHEXT=....
      const bool replaced = std::any_of(request.env.begin(), request.env.end(), [&](const auto& pair) {
        const std::wstring name = win::widen(pair.first) + L"=";
        return _wcsnicmp(text.c_str(), name.c_str(), name.size()) == 0;
      });
      if (!replaced) {
        entries.push_back(text);
      }
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : request.env) {
    entries.push_back(win::widen(name + "=" + value));
  }
  std::vector<wchar_t> out;
  for (const auto& entry : entries) {
    out.insert(out.end(), entry.begin(), entry.end());
    out.push_back(L'\0');
  }
  // This extra NUL closes the block after the last entry's own terminator.
  out.push_back(L'\0');
  return out;
}

class WinLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, const UserFile& output) override {
    // An inheritable copy only for this launch, and only this handle is handed down: the child
    // inherits nothing else of ours.
    HANDLE inheritable = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(output.native()), GetCurrentProcess(),
                         &inheritable, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      throw last_error("DuplicateHandle");
    }
    struct Closer {
      HANDLE h;
      ~Closer() { CloseHandle(h); }
    } close_copy{inheritable};

    SIZE_T size = 0;
    // This first call only reports the size the list needs, so its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      throw last_error("InitializeProcThreadAttributeList");
    }
    struct AttributeCleanup {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttributeCleanup() { DeleteProcThreadAttributeList(list); }
    } cleanup{attributes};
    HANDLE inherited[] = {inheritable};
    // Only the duplicate is listed, so handles that other threads make inheritable at the same
    // time do not reach the child.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
      throw last_error("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = inheritable;
    startup.StartupInfo.hStdError = inheritable;
    startup.lpAttributeList = attributes;

    const std::string program = request.program.string();
    std::wstring command_line = win::widen(windows_command_line(program, request.args));
    std::vector<wchar_t> environment = child_environment(request);
    // CREATE_UNICODE_ENVIRONMENT matches the wchar_t block, and EXTENDED_STARTUPINFO_PRESENT makes
    // CreateProcessW read lpAttributeList.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (request.options.no_window) {
      flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION info{};
    // Passing the program's path as the application name avoids any search. bInheritHandles must
    // be TRUE for the handle list to apply.
    if (!CreateProcessW(request.program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &startup.StartupInfo, &info)) {
      throw last_error(program);
    }
    CloseHandle(info.hThread);
    return std::make_unique<WinChild>(info.hProcess);
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_shared<WinLauncher>();
}

}  // namespace orvane
