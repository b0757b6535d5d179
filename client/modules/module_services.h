#pragma once

#include <optional>
#include <string>

#include "client/modules/protocol.h"

namespace orvane {

// The narrow views modules take of one another's services. Modules never include each other:
// the build's module table hands each one what it needs of the others through these.

// The server connection as the other modules use it.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // Hands a frame to the connection; false when not connected (nothing is queued).
  virtual bool send(const protocol::OutFrame& frame) = 0;
  // This device's uid from the last authentication; none before.
  [[nodiscard]] virtual std::optional<std::string> uid() const = 0;
};

// The room this device is in. Safe to call from any thread: it takes the rooms module's lock,
// so a reader on the GUI thread never races the receive thread that enters and leaves rooms.
class RoomView {
 public:
  virtual ~RoomView() = default;
  // None outside a room.
  [[nodiscard]] virtual std::optional<std::string> room_id() const = 0;
};

}  // namespace orvane
