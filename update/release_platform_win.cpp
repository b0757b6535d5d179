/*
 * Windows builds report the Windows platform, choosing .exe installers.
 */
#include "update/release_platform.h"

namespace orvane::update {

ReleasePlatform this_platform() {
  return ReleasePlatform::WINDOWS;
}

}  // namespace orvane::update
