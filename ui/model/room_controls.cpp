#include "ui/model/room_controls.h"

#include "client/app/app.h"

namespace orvane::ui {

// The rooms module is not part of this build's module table yet: no controls.
std::shared_ptr<RoomControls> room_controls(const App&) {
  return nullptr;
}

}  // namespace orvane::ui
