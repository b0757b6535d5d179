#include "update/release_platform.h"

namespace orvane::update {

// POSIX builds ship as a Linux AppImage.
ReleasePlatform this_platform() {
  return ReleasePlatform::LINUX;
}

}  // namespace orvane::update
