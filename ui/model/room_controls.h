#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/modules/module_services.h"

namespace orvane {
class App;
}

namespace orvane::ui {

// What the window asks of the rooms module: create, join by code, leave, kick, and the room
// it holds (RoomView: read from any thread; it filters presence events).
class RoomControls : public RoomView {
 public:
  virtual void create() = 0;
  // False when the request did not go out (an invalid code, or no server connection).
  virtual bool join_by_code(const std::string& code) = 0;
  virtual void leave() = 0;
  virtual void kick(const std::string& uid) = 0;
};

// The controls over the app's "rooms" service; null when the build has none.
std::shared_ptr<RoomControls> room_controls(const App& app);

}  // namespace orvane::ui
