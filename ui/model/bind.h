#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/model/qt_bridge.h"
#include "ui/model/ui_model.h"

namespace orvane::ui {

// Reads the rooms module's current room id (nullopt outside a room). An empty function means
// the build has no rooms module: then every presence is dropped.
using CurrentRoom = std::function<std::optional<std::string>()>;

// The one translator of bus events into model fields: subscribes the model, through the
// bridge, to LinkChanged, Authenticated, Rtt, MeshChanged, RoomEntered, RoomLeft, Presence and
// Error, in this order. Call once, before any other interface subscription.
void bind(UiModel& model, QtBridge& bridge, CurrentRoom current_room);

}  // namespace orvane::ui
