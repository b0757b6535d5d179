#pragma once

#include <memory>

#include "client/modules/module_services.h"
#include "ui/model/qt_bridge.h"
#include "ui/model/ui_model.h"

namespace orvane::ui {

// The one translator of bus events into model fields: subscribes the model, through the
// bridge, to LinkChanged, Authenticated, Rtt, MeshChanged, RoomEntered, RoomLeft, Presence and
// Error, in this order. Call once, before any other interface subscription.
//
// `rooms` is the rooms module (App::rooms()), read through its thread-safe room_id(): a
// presence is taken only for the room the module holds at the moment the GUI thread handles
// it, while the receive thread may be entering or leaving rooms. Null means the build has no
// rooms module: then every presence is dropped. Call it as ui::bind: with a std::shared_ptr
// argument, argument-dependent lookup would otherwise find std::bind too.
void bind(UiModel& model, QtBridge& bridge, std::shared_ptr<const RoomView> rooms);

}  // namespace orvane::ui
