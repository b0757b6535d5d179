#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/grant.h"
#include "client/core/service.h"
#include "client/mesh/edge_control.h"

namespace orvane {

// Keeps the overlay on the local adapter up or down. up() and down() return at once from any
// thread, also while an edge start is in flight (down() then leaves the stop to that raise,
// which stops its own child as soon as its start ends); down() stops an idle edge itself
// before it returns. The world learns about the mesh through MeshChanged events, in the order
// of the state changes; they may be delivered on whichever thread is delivering at the time,
// and subscribers may call up()/down().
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
  // Waits, at most `limit`, until no raise is in flight any more (a stale one has stopped its
  // child by then). True when settled. For shutdown, so that no child outlives the process.
  bool wait_settled(std::chrono::milliseconds limit);

 private:
  struct Core;
  std::shared_ptr<Core> core_;  // shared with raise threads, which may outlive this object
};

}  // namespace orvane
