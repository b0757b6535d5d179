/*
 * Maps each MeshState to its lowercase name; a value outside the enum falls back to "down".
 */
#include "client/core/grant.h"

namespace orvane {

std::string_view to_string(MeshState state) {
  switch (state) {
    case MeshState::DOWN:
      return "down";
    case MeshState::RAISING:
      return "raising";
    case MeshState::UP:
      return "up";
    case MeshState::FAILED:
      return "failed";
  }
  return "down";
}

}  // namespace orvane
