/*
 * Adapts the app's rooms module to the window's RoomControls interface. ModuleRooms forwards every
 * call unchanged to the shared Rooms object it holds, and room_controls builds one only when the
 * app hands out that module.
 */
#include "ui/model/room_controls.h"

#include "client/app/app.h"
#include "client/modules/rooms.h"

namespace orvane::ui {

namespace {

// Holds shared ownership of the module, so the controls stay usable for as long as the window
// keeps them.
class ModuleRooms final : public RoomControls {
 public:
  explicit ModuleRooms(std::shared_ptr<Rooms> rooms) : rooms_(std::move(rooms)) {}
  void create() override { rooms_->create(); }
  bool join_by_code(const std::string& code) override { return rooms_->join_by_code(code); }
  void leave() override { rooms_->leave(); }
  void kick(const std::string& uid) override { rooms_->kick(uid); }
  [[nodiscard]] std::optional<std::string> room_id() const override { return rooms_->room_id(); }

 private:
  std::shared_ptr<Rooms> rooms_;
};

}  // namespace

std::shared_ptr<RoomControls> room_controls(const App& app) {
  auto rooms = app.module_as<Rooms>(Rooms::NAME);
  // A null from module_as passes straight through as a null RoomControls, so callers must check
  // before use.
  return rooms ? std::make_shared<ModuleRooms>(std::move(rooms)) : nullptr;
}

}  // namespace orvane::ui
