/*
 * Removes leftovers of earlier versions from the data directory, one fixed name at a time, and
 * logs each outcome.
 */
#include "ui/shell/startup_files.h"

#include <system_error>

namespace orvane::shell {

void drop_stale_files(const std::filesystem::path& data_dir, const LogLine& log) {
  for (const char* name : STALE_FILES) {
    const std::filesystem::path path = data_dir / name;
    std::error_code ec;
    // Because symlink_status is used, a link under a stale name is skipped and never followed. A
    // status error also skips the name.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
      continue;
    }
    if (std::filesystem::remove(path, ec) && !ec) {
      log(std::string("[cleanup] удалён файл прошлой версии: ") + name);
    } else {
      log(std::string("[cleanup] не удалось удалить ") + name + ": " + ec.message());
    }
  }
}

}  // namespace orvane::shell
