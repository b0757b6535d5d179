/*
 * Connects bus events to UiModel fields: each handler registered on the bridge turns one event
 * type into writes of model fields. Each handler captures a raw pointer to the model, so the model
 * has to outlive the bridge's subscriptions. Related fields are written together in one set call.
 * Presence is additionally filtered against the room the rooms view holds when the handler runs.
 */
#include "ui/model/bind.h"

#include "client/core/events.h"
#include "client/modules/module_events.h"
#include "ui/model/decisions.h"

namespace orvane::ui {

void bind(UiModel& model, QtBridge& bridge, std::shared_ptr<const RoomView> rooms) {
  UiModel* m = &model;
  bridge.on<LinkChanged>([m](const LinkChanged& e) {
    // Any link state other than ONLINE is shown as disconnected.
    m->set({{Field::conn_state, std::string(e.state == LinkState::ONLINE ? CONN_LOBBY : CONN_DISCONNECTED)}});
  });
  bridge.on<Authenticated>([m](const Authenticated& e) {
    m->set({{Field::uid, e.uid}, {Field::real_ip, e.ip}});
  });
  bridge.on<Rtt>([m](const Rtt& e) { m->set({{Field::my_rtt_ms, std::optional<int>(e.ms)}}); });
  bridge.on<MeshChanged>([m](const MeshChanged& e) {
    m->set({{Field::overlay_ip, e.address}});
    // This handler only ever clears mesh_live. It does so on every state other than UP, while the
    // overlay address is written on each change.
    if (e.state != MeshState::UP) {
      m->set({{Field::mesh_live, false}});
    }
    // A failed mesh also ends the entering phase and raises the error flag.
    if (e.state == MeshState::FAILED) {
      m->set({{Field::entering, false}, {Field::error, true}});
    }
  });
  bridge.on<RoomEntered>([m](const RoomEntered& e) {
    m->set({{Field::in_room_id, e.room_id},
            {Field::join_code, e.join_code},
            {Field::entering, false},
            {Field::error, false}});
  });
  bridge.on<RoomLeft>([m](const RoomLeft&) {
    // Leaving resets every room field in one set call, including the member list and the owner.
    m->set({{Field::in_room_id, ""},
            {Field::join_code, ""},
            {Field::overlay_ip, ""},
            {Field::owner_uid, ""},
            {Field::members, Members{}},
            {Field::entering, false},
            {Field::mesh_live, false}});
  });
  bridge.on<Presence>([m, rooms = std::move(rooms)](const Presence& e) {
    // Without a rooms module, every presence is dropped.
    if (!rooms) {
      return;
    }
    const std::optional<std::string> room = rooms->room_id();
    // A presence for any room other than the one held now is ignored. This covers rooms left or
    // entered since the event was sent.
    if (!room || *room != e.room_id) {
      return;
    }
    m->set({{Field::members, e.members}, {Field::owner_uid, e.owner_uid}});
  });
  bridge.on<Error>([m](const Error&) { m->set({{Field::entering, false}, {Field::error, true}}); });
}

}  // namespace orvane::ui
