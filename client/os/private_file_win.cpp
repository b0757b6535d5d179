// The temporary file is created with a protected access list that names the current user only,
// so no inherited entry of the directory lets anyone else read it; it then replaces `path`.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <stdexcept>
#include <string>

#include "client/os/private_file.h"
#include "client/os/win32_text.h"

namespace orvane {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, DWORD code) {
  throw std::runtime_error(what + " " + win::path_text(path) + ": " + win::system_message(code));
}

// "D:P(A;;FA;;;<the current user's SID>)": full access for the user, nothing inherited.
std::wstring owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring descriptor;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      descriptor = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return descriptor;
}

}  // namespace

// An elevated copy on Windows runs as the same user in the same profile: nothing to hand over.
void write_private_file(const std::filesystem::path& path, const std::string& content, const FileOwner&) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  const std::wstring descriptor = owner_only_descriptor();
  PSECURITY_DESCRIPTOR security = nullptr;
  if (descriptor.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                descriptor.c_str(), SDDL_REVISION_1, &security, nullptr)) {
    fail("не удалось создать файл рядом с", path, GetLastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security, FALSE};
  HANDLE file = CreateFileW(temp.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD create_error = GetLastError();
  LocalFree(security);
  if (file == INVALID_HANDLE_VALUE) {
    fail("не удалось создать файл рядом с", path, create_error);
  }
  DWORD error = ERROR_SUCCESS;
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0 && error == ERROR_SUCCESS) {
    DWORD written = 0;
    const DWORD chunk = left < (1U << 20U) ? static_cast<DWORD>(left) : (1U << 20U);
    if (!WriteFile(file, data, chunk, &written, nullptr)) {
      error = GetLastError();
      break;
    }
    data += written;
    left -= written;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) {
    error = GetLastError();
  }
  CloseHandle(file);
  if (error == ERROR_SUCCESS && !MoveFileExW(temp.wstring().c_str(), path.wstring().c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    DeleteFileW(temp.wstring().c_str());
    fail("не удалось записать", path, error);
  }
}

}  // namespace orvane
