/*
 * Maps each LinkState to its lower-case name; the return after the switch gives "offline" for any
 * value outside the enum.
 */
#include "client/modules/module_events.h"

namespace orvane {

std::string_view to_string(LinkState state) {
  switch (state) {
    case LinkState::OFFLINE:
      return "offline";
    case LinkState::CONNECTING:
      return "connecting";
    case LinkState::AUTHENTICATING:
      return "authenticating";
    case LinkState::ONLINE:
      return "online";
    case LinkState::STOPPED:
      return "stopped";
  }
  return "offline";
}

}  // namespace orvane
