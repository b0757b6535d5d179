#pragma once

// Helpers for the Windows test program: a private temporary directory and file reading.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "client/os/executable_path.h"

namespace orvane::wintest {

// A fresh directory under the temporary directory whose name holds `name` (non-ASCII welcome),
// removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name = L"orvane-тест") {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    CreateDirectoryW(base, nullptr);  // a fresh Wine prefix may not have made it yet
    for (unsigned n = GetCurrentProcessId(), tries = 0; tries < 100; ++n, ++tries) {
      path_ = std::filesystem::path(base) / (name + L"-" + std::to_wstring(n));
      if (CreateDirectoryW(path_.wstring().c_str(), nullptr)) {
        return;
      }
    }
    throw std::runtime_error("no temporary directory under " + std::filesystem::path(base).string());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The child program built beside the test program.
inline std::filesystem::path child_exe() {
  return running_executable().parent_path() / "orvane_win_child.exe";
}

}  // namespace orvane::wintest
