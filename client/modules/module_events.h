#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/event_bus.h"
#include "client/modules/protocol.h"

namespace orvane {

// The lobby's connection to the control-plane server.
enum class LinkState { OFFLINE, CONNECTING, AUTHENTICATING, ONLINE, STOPPED };

// "offline", "connecting", "authenticating", "online", "stopped".
std::string_view to_string(LinkState state);

using protocol::Member;

struct LinkChanged final : Event {
  LinkChanged(LinkState state, LinkState prev, std::string detail = "")
      : state(state), prev(prev), detail(std::move(detail)) {}
  const LinkState state;
  const LinkState prev;
  const std::string detail;
};

struct Authenticated final : Event {
  explicit Authenticated(std::string uid, std::string ip = "") : uid(std::move(uid)), ip(std::move(ip)) {}
  const std::string uid;
  const std::string ip;
};

// One incoming server frame, still untyped wire.
struct Frame final : Event {
  explicit Frame(protocol::InFrame frame) : frame(std::move(frame)) {}
  const protocol::InFrame frame;
};

struct Notice final : Event {
  explicit Notice(std::string text) : text(std::move(text)) {}
  const std::string text;
};

struct RoomEntered final : Event {
  explicit RoomEntered(std::string room_id, std::string join_code = "")
      : room_id(std::move(room_id)), join_code(std::move(join_code)) {}
  const std::string room_id;
  const std::string join_code;
};

struct RoomLeft final : Event {
  explicit RoomLeft(std::string reason = "") : reason(std::move(reason)) {}
  const std::string reason;
};

struct Presence final : Event {
  explicit Presence(std::string room_id, std::vector<Member> members = {}, std::string owner_uid = "")
      : room_id(std::move(room_id)), members(std::move(members)), owner_uid(std::move(owner_uid)) {}
  const std::string room_id;
  const std::vector<Member> members;
  const std::string owner_uid;
};

// A real ping over the overlay; `ms` absent when the member did not answer.
struct PeerPing final : Event {
  explicit PeerPing(std::string uid, std::optional<int> ms = std::nullopt) : uid(std::move(uid)), ms(ms) {}
  const std::string uid;
  const std::optional<int> ms;
};

// How traffic to one member travels: direct (P2P) or through the relay.
struct PeerPath final : Event {
  PeerPath(std::string uid, bool direct) : uid(std::move(uid)), direct(direct) {}
  const std::string uid;
  const bool direct;
};

// The device's own round trip to the server.
struct Rtt final : Event {
  explicit Rtt(int ms) : ms(ms) {}
  const int ms;
};

}  // namespace orvane
