/*
 * Turns the server's room frames into held room state, mesh commands and bus events. Frames reach
 * Impl through a Frame subscription that holds only a weak pointer, and on_frame dispatches them
 * by type to enter, on_closed, on_presence or on_error. The public commands send requests through
 * the lobby, and leave and stop both end in forget. Each handler copies what it needs under the
 * one mutex, then calls the mesh and emits events after releasing it. The recorded `raised` grant
 * lets enter skip raising the mesh again for an unchanged grant.
 */
#include "client/modules/rooms.h"

#include <mutex>
#include <utility>

#include "client/core/events.h"

namespace orvane {

const std::map<std::string, std::string> CLOSE_REASON = {
    {protocol::CLOSED_KICKED, "Вас исключили из комнаты"},
    {protocol::CLOSED_OWNER_LEFT, "Владелец вышел — комната закрыта"},
    {protocol::CLOSED_OWNER_TIMEOUT, "Владелец не вернулся — комната закрыта"},
    {protocol::CLOSED_EMPTY, "Комната опустела и закрыта"},
    {protocol::CLOSED_ADMIN, "Комната закрыта администратором"},
};

// Uses find rather than at, so an unlisted reason yields the generic text instead of throwing.
std::string close_reason_text(const std::string& reason) {
  const auto found = CLOSE_REASON.find(reason);
  return found == CLOSE_REASON.end() ? CLOSE_REASON_OTHER : found->second;
}

namespace {
// False when nothing was raised, which includes after forget reset it, so the first grant after
// leaving always counts as new.
bool same_grant(const std::optional<Grant>& a, const Grant& b) {
  return a && a->community == b.community && a->key == b.key && a->ip == b.ip && a->supernode == b.supernode;
}
}  // namespace

// Kept behind a shared_ptr so the bus handler can reach it through a weak pointer and find it gone
// after destruction.
struct Rooms::Impl {
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<ServerLink> lobby;
  std::shared_ptr<Mesh> mesh;
  EventBus::SubscriptionId frame_sub = 0;

  mutable std::mutex mutex;
  std::optional<std::string> room_id;
  std::string join_code;
  std::optional<std::string> owner_uid;
  std::vector<Member> members;
  bool joining = false;
  std::optional<Grant> raised;  // the grant last handed to the mesh

  // Frames of any other type are ignored; each branch parses with the protocol reader for its own
  // type.
  void on_frame(const protocol::InFrame& frame) {
    const std::string type = protocol::frame_type(frame);
    if (type == "room_grant") {
      enter(protocol::read_room_grant(frame));
    } else if (type == "room_closed") {
      on_closed(protocol::read_room_closed(frame));
    } else if (type == "presence") {
      on_presence(protocol::read_presence(frame));
    } else if (type == "error") {
      on_error(protocol::read_error(frame));
    }
  }

  // The comparison with the previous grant and its replacement happen under one lock, so each of
  // two grants in a row is compared with the one before it.
  void enter(const protocol::RoomGrant& frame) {
    const Grant grant{frame.community, frame.key, frame.your_ip, frame.supernode};
    std::string id;
    std::string code;
    bool same = false;
    {
      const std::lock_guard lock(mutex);
      room_id = frame.room_id;
      join_code = frame.join_code;
      joining = false;
      // Copied under the lock so RoomEntered carries consistent values while the mutex is not held
      // during the emit.
      id = room_id.value_or("");
      code = join_code;
      same = same_grant(raised, grant);
      raised = grant;
    }
    // The server repeats an unchanged grant after a reconnect: re-raising it would only cut
    // the overlay for the length of an edge start. A mesh that failed or went down is raised,
    // and so is one whose edge has died since it came up.
    const MeshState state = mesh->state();
    // An empty edge() does not count as dead; only an UP mesh whose edge exists without a process
    // does.
    const bool edge_died = state == MeshState::UP && mesh->edge() && !mesh->edge()->has_process();
    // Example: the same grant with the mesh UP and its edge alive skips up(); the same grant with
    // the mesh in any state other than UP or RAISING calls it; a changed key always calls it.
    if (!same || edge_died || (state != MeshState::UP && state != MeshState::RAISING)) {
      // The answer is not examined: the mesh reports an incomplete grant itself.
      mesh->up(grant);
    }
    // Emitted for every grant, repeated or not.
    bus->emit(RoomEntered(id, code));
  }

  void on_closed(const protocol::RoomClosed& closed) {
    {
      const std::lock_guard lock(mutex);
      // With no room held, room_id is empty and never equals the frame's id, so the close is
      // ignored.
      if (closed.room_id != room_id) {
        return;
      }
    }
    // Called after the lock is released, because forget locks the mutex itself.
    forget(closed.reason);
    bus->emit(Notice(close_reason_text(closed.reason)));
  }

  void on_presence(const protocol::PresenceFrame& presence) {
    std::string id;
    std::vector<Member> stored;
    std::string owner;
    {
      const std::lock_guard lock(mutex);
      if (presence.room_id != room_id) {
        return;
      }
      // The member list and owner are replaced as a whole, not merged.
      members = presence.members;
      owner_uid = presence.owner_uid;
      id = room_id.value_or("");
      stored = members;
      owner = owner_uid.value_or("");
    }
    bus->emit(Presence(id, std::move(stored), owner));
  }

  void on_error(const protocol::ErrorFrame& error) {
    // Only join errors clear the pending flag; every error is still forwarded.
    if (protocol::JOIN_ERRORS.contains(error.code)) {
      const std::lock_guard lock(mutex);
      joining = false;
    }
    bus->emit(Error(error.code, error.detail));
  }

  void forget(const std::string& reason) {
    // Always, also outside a room: an edge left in the old community would split the next room.
    mesh->down();
    {
      const std::lock_guard lock(mutex);
      room_id.reset();
      join_code.clear();
      owner_uid.reset();
      members.clear();
      joining = false;
      // Cleared so that the next grant, even an identical one, raises the mesh.
      raised.reset();
    }
    bus->emit(RoomLeft(reason));
  }

  void set_joining() {
    const std::lock_guard lock(mutex);
    joining = true;
  }

  std::optional<std::string> held_room() const {
    const std::lock_guard lock(mutex);
    return room_id;
  }
};

Rooms::Rooms(std::shared_ptr<EventBus> bus, std::shared_ptr<ServerLink> lobby, std::shared_ptr<Mesh> mesh)
    : impl_(std::make_shared<Impl>()) {
  impl_->bus = std::move(bus);
  impl_->lobby = std::move(lobby);
  impl_->mesh = std::move(mesh);
  // The bus outlives the module; a frame that races the destructor finds the state gone.
  impl_->frame_sub = impl_->bus->on<Frame>([weak = std::weak_ptr<Impl>(impl_)](const Frame& e) {
    if (auto impl = weak.lock()) {
      impl->on_frame(e.frame);
    }
  });
}

Rooms::~Rooms() {
  // A handler already running keeps Impl alive through the shared_ptr it locked.
  impl_->bus->off<Frame>(impl_->frame_sub);
}

void Rooms::create() {
  impl_->set_joining();
  impl_->lobby->send(protocol::create_room());
}

bool Rooms::join_by_code(const std::string& code) {
  const std::string normalized = protocol::normalize_code(code);
  // An empty result from normalize_code means the code was invalid.
  if (normalized.empty()) {
    impl_->bus->emit(Error(protocol::ERR_BAD_CODE,
                           "Код — " + std::to_string(protocol::CODE_LEN) + " символов (буквы и цифры)"));
    return false;
  }
  impl_->set_joining();
  return impl_->lobby->send(protocol::join_code(normalized));
}

void Rooms::leave() {
  if (const auto room = impl_->held_room()) {
    impl_->lobby->send(protocol::leave(*room));
  }
  // Runs even when no room is held, so the mesh is always lowered.
  impl_->forget("leave");
}

void Rooms::kick(const std::string& uid) {
  if (const auto room = impl_->held_room()) {
    impl_->lobby->send(protocol::kick(*room, uid));
  }
}

void Rooms::stop() {
  impl_->forget("shutdown");
}

std::optional<std::string> Rooms::room_id() const {
  return impl_->held_room();
}

std::string Rooms::join_code() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->join_code;
}

std::optional<std::string> Rooms::owner_uid() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->owner_uid;
}

std::vector<Member> Rooms::members() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->members;
}

bool Rooms::joining() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->joining;
}

bool Rooms::is_owner() const {
  const std::optional<std::string> owner = owner_uid();
  const std::optional<std::string> me = impl_->lobby->uid();
  // False when the owner is unknown or empty, or when the lobby has no uid.
  return owner && !owner->empty() && me && *owner == *me;
}

}  // namespace orvane
