#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvane {

// One peer as the edge daemon itself reports it.
struct PeerInfo {
  std::string address;  // overlay address without mask
  bool direct = false;  // true: peer-to-peer; false: through the supernode relay
  bool operator==(const PeerInfo&) const = default;
};

// What the mesh needs of the edge process manager. The mesh serialises start() and stop();
// peers(), iface() and has_process() may be called from other threads at any time.
class EdgeControl {
 public:
  virtual ~EdgeControl() = default;
  // Launches the daemon and returns once it has stayed alive through its check window.
  // Throws std::exception with a human-readable message when it cannot.
  virtual void start(const std::string& community, const std::string& key, const std::string& ip,
                     const std::string& supernode) = 0;
  // Stops the running daemon, if any, and closes its log. Never throws.
  virtual void stop() = 0;
  [[nodiscard]] virtual std::vector<PeerInfo> peers() = 0;
  [[nodiscard]] virtual std::string iface() const = 0;
  // Whether the edge child process of the last start runs right now (one that has died since
  // does not count). Never blocks.
  [[nodiscard]] virtual bool has_process() const = 0;
};

// The platform's real edge manager.
std::shared_ptr<EdgeControl> make_edge_manager();

}  // namespace orvane
