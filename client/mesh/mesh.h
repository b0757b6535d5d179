#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/grant.h"
#include "client/core/service.h"
#include "client/mesh/edge_control.h"

namespace orvane {

// Keeps the overlay on the local adapter up or down. up() and down() return at once from any
// thread (down() waits only for an edge start already in flight, so that no child it launched
// outlives the call); the world learns about the mesh through MeshChanged events.
class Mesh final : public Service {
 public:
  explicit Mesh(std::shared_ptr<EventBus> bus, std::shared_ptr<EdgeControl> edge = nullptr);

  [[nodiscard]] MeshState state() const;
  [[nodiscard]] bool up_now() const;
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::string iface() const;
  // The daemon's peers while UP; an empty list, without asking the daemon, otherwise.
  [[nodiscard]] std::vector<PeerInfo> peers() const;
  [[nodiscard]] const std::shared_ptr<EdgeControl>& edge() const;

  // Raises (or re-raises) with `grant`. False, with a refusal event, for an incomplete grant.
  bool up(const Grant& grant);
  // Lowers the mesh; idempotent.
  void down();

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // shared with raise threads, which may outlive this object
};

}  // namespace orvane
