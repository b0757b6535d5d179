#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/registry.h"
#include "client/mesh/mesh.h"
#include "client/modules/module_events.h"
#include "client/modules/module_services.h"

namespace orvane {

// Notice texts for the reasons of "room_closed"; any other reason gets CLOSE_REASON_OTHER.
extern const std::map<std::string, std::string> CLOSE_REASON;
inline constexpr const char* CLOSE_REASON_OTHER = "Комната закрыта";
// The text for a reason (the generic one when it is not listed).
std::string close_reason_text(const std::string& reason);

// The module "rooms" (requires "lobby" and "mesh"): the one place where a server grant becomes
// the mesh's Grant. Every "room_grant" raises (or re-raises) the mesh and emits RoomEntered;
// every way out of a room — own leave, "room_closed" of this room, stop — lowers the mesh
// (also outside a room, so no edge is left in an old community) and emits RoomLeft. Presence
// and close frames of another room are ignored. The lobby's link state is not watched: a
// dropped connection keeps the room and the overlay, and the server's frames drive the module
// again after reconnection.
//
// Threads: frames arrive on the WebSocket receive thread, commands on the caller's thread.
// One mutex guards the held fields; the mesh is called and events are emitted outside it.
class Rooms final : public Module, public RoomView {
 public:
  static constexpr const char* NAME = "rooms";

  Rooms(std::shared_ptr<EventBus> bus, std::shared_ptr<ServerLink> lobby, std::shared_ptr<Mesh> mesh);
  ~Rooms() override;

  // Marks a request pending and sends "create_room"; whether it went out is not reported.
  void create();
  // False with Error "bad_code" (nothing sent) for an invalid code; else the lobby's answer.
  bool join_by_code(const std::string& code);
  // Sends "leave" when in a room; in every case lowers the mesh and emits RoomLeft "leave".
  void leave();
  // Sends "kick" when in a room; otherwise nothing. Ownership is the caller's business.
  void kick(const std::string& uid);
  // Lowers the mesh and emits RoomLeft "shutdown"; sends nothing.
  void stop() override;

  // Thread-safe readers.
  [[nodiscard]] std::optional<std::string> room_id() const override;
  [[nodiscard]] std::string join_code() const;
  [[nodiscard]] std::optional<std::string> owner_uid() const;
  [[nodiscard]] std::vector<Member> members() const;
  [[nodiscard]] bool joining() const;
  [[nodiscard]] bool is_owner() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
