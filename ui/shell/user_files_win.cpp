/*
 * Windows side of the data-directory files. No ownership is handed over, directories come from
 * create_directories, and reads refuse links and files over the limit.
 */
#include <fstream>
#include <iterator>

#include "client/os/private_file.h"
#include "ui/shell/user_files.h"

namespace orvane::shell {

// An elevated copy on Windows runs as the same user in the same profile: nothing to hand over.
std::optional<unsigned long> real_user_uid(const EnvLookup&) {
  return std::nullopt;
}

bool ensure_data_dir(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    // The message comes from the error of the final is_directory check, or names the path when no
    // error is set, as when something other than a directory stands there.
    error = ec ? ec.message() : "не каталог: " + dir.string();
    return false;
  }
  return true;
}

void write_user_file(const std::filesystem::path& path, const std::string& content) {
  write_private_file(path, content);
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
  // The size is checked again after reading, since the file may have grown after file_size. An
  // empty file yields an empty string.
  if (in.bad() || data.size() > limit) {
    return std::nullopt;
  }
  return data;
}

}  // namespace orvane::shell
