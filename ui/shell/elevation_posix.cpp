/*
 * On POSIX, elevation means an effective uid of 0, and there is no consent prompt to start.
 */
#include <unistd.h>

#include "ui/shell/elevation.h"

namespace orvane::shell {

bool is_admin() {
  return ::geteuid() == 0;
}

bool run_as_admin(const std::filesystem::path&) {
  return false;
}

}  // namespace orvane::shell
