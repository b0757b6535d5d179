/*
 * On POSIX, reads the executable path through the /proc/self/exe link and reports no single system
 * directory.
 */
#include "client/os/executable_path.h"

namespace orvane {

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path{} : path;
}

std::filesystem::path system_directory() {
  return {};
}

}  // namespace orvane
