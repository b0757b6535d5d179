// Windows has no owner to hand files to: the elevated copy runs as the same account, and the
// data directory under %APPDATA% is already private to it. Links are still refused.
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "client/os/user_file.h"
#include "client/os/win32_text.h"

namespace orvane {

namespace {

std::system_error failure(DWORD code, const std::filesystem::path& path) {
  return {static_cast<int>(code), std::system_category(),
          win::path_text(path) + ": " + win::system_message(code)};
}

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

HANDLE handle_of(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

std::unique_ptr<UserFile> open_handle(const std::filesystem::path& path, DWORD disposition) {
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw failure(GetLastError(), path);
  }
  return std::make_unique<UserFile>(reinterpret_cast<std::intptr_t>(file));
}

bool plain_single_file(std::intptr_t native) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle_of(native), &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         info.nNumberOfLinks == 1;
}

}  // namespace

UserFile::~UserFile() {
  CloseHandle(handle_of(handle_));
}

void UserFile::write(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20U));
    if (!WriteFile(handle_of(handle_), text.data(), chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      throw std::system_error(static_cast<int>(code), std::system_category(), win::system_message(code));
    }
    text.remove_prefix(written);
  }
}

std::optional<std::string> UserFile::contents() const {
  // A handle of its own on the same file: reading through ours would move the position that
  // a child writing through its copy shares with us.
  HANDLE reader =
      ReOpenFile(handle_of(handle_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (reader == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(reader, buffer, sizeof buffer, &got, nullptr)) {
      CloseHandle(reader);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    out.append(buffer, got);
  }
  CloseHandle(reader);
  return out;
}

std::unique_ptr<UserFile> open_user_file(const std::filesystem::path& path, const FileOwner&) {
  if (is_link(path.parent_path())) {
    throw failure(ERROR_ACCESS_DENIED, path.parent_path());
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens a planted link itself rather than its target. Nothing is
  // truncated before the checks.
  auto opened = open_handle(path, OPEN_ALWAYS);
  if (!plain_single_file(opened->native())) {
    // A link or a second name of another file: the entry goes, a new file takes its place.
    opened.reset();
    if (!DeleteFileW(path.wstring().c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
      throw failure(GetLastError(), path);
    }
    opened = open_handle(path, CREATE_NEW);
  }
  const HANDLE file = handle_of(opened->native());
  if (!SetEndOfFile(file)) {  // the position is still at the start
    throw failure(GetLastError(), path);
  }
  return opened;
}

void create_user_directories(const std::filesystem::path& dir, const FileOwner&) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    const DWORD existing = GetFileAttributesW(current.wstring().c_str());
    if (!current.has_relative_path() ||
        (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
      continue;  // a drive, a share or a directory already there: nothing to create
    }
    if (!CreateDirectoryW(current.wstring().c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw failure(GetLastError(), current);
    }
  }
  const DWORD attributes = GetFileAttributesW(dir.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw failure(ERROR_DIRECTORY, dir);
  }
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, ec) > limit || ec) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || data.size() > limit) {
    return std::nullopt;
  }
  return data;
}

FileOwner real_user_owner() {
  return {};
}

std::optional<unsigned long> effective_user_id() {
  return std::nullopt;
}

}  // namespace orvane
