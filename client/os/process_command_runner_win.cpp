#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "client/os/process_command_runner.h"
#include "client/os/process_launcher.h"
#include "client/os/win32_text.h"

namespace orvane {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  [[nodiscard]] HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Reads what the pipe holds right now, without waiting for more.
void drain(HANDLE pipe, std::string& into) {
  std::array<char, 4096> buffer{};
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
      return;
    }
    DWORD got = 0;
    const DWORD want = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    if (!ReadFile(pipe, buffer.data(), want, &got, nullptr) || got == 0) {
      return;
    }
    into.append(buffer.data(), got);
  }
}

std::string failure_text(const std::string& what) {
  return what + ": " + win::system_message(GetLastError());
}

}  // namespace

CommandResult ProcessCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  CommandResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
    result.err = failure_text("CreatePipe");
    return result;
  }
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (input.get() == INVALID_HANDLE_VALUE) {
    result.err = failure_text("NUL");
    return result;
  }

  // Only the three standard handles go to the child, even if other threads of ours create
  // inheritable handles meanwhile.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    result.err = failure_text("InitializeProcThreadAttributeList");
    return result;
  }
  struct AttributeCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeCleanup() { DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  HANDLE inherited[] = {input.get(), out_write.get(), err_write.get()};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    result.err = failure_text("UpdateProcThreadAttribute");
    return result;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attributes;

  // The program by its own path (no search of our directory or the PATH), and no console
  // window flashing up for a command run in the background.
  const std::wstring application = win::widen(program);
  std::wstring command_line = win::widen(windows_command_line(program, args));
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    result.err = failure_text(program);
    return result;
  }
  result.started = true;
  Handle process(info.hProcess);
  CloseHandle(info.hThread);
  // Our copies of the write ends go, so only the child (and what it hands them to) holds them.
  out_write.reset();
  err_write.reset();
  input.reset();

  std::string out;
  std::string err;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    drain(out_read.get(), out);
    drain(err_read.get(), err);
    if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) {
      break;
    }
    if (GetTickCount64() >= deadline) {
      result.timed_out = true;
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 1000);
      break;
    }
  }
  // What the child wrote before it ended; a grandchild still holding the pipe is not waited for.
  drain(out_read.get(), out);
  drain(err_read.get(), err);
  DWORD code = 0;
  if (!result.timed_out && GetExitCodeProcess(process.get(), &code)) {
    result.exit_code = static_cast<int>(code);
  }
  // A console created for the child (hidden, with CREATE_NO_WINDOW) starts in the OEM code page.
  result.out = win::from_code_page(out, GetOEMCP());
  result.err = win::from_code_page(err, GetOEMCP());
  return result;
}

}  // namespace orvane
