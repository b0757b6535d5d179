#include <stdexcept>

#include "client/edge_control.h"

namespace orvane {

namespace {

// Stands in until this build has a real edge process manager: every raise fails with a clear
// reason instead of pretending to work.
class UnavailableEdge final : public EdgeControl {
 public:
  void start(const std::string&, const std::string&, const std::string&, const std::string&) override {
    throw std::runtime_error("В этой сборке нет менеджера n2n edge.");
  }
  void stop() override {}
  std::vector<PeerInfo> peers() override { return {}; }
  std::string iface() const override { return "Orvane"; }
  bool has_process() const override { return false; }
};

}  // namespace

std::shared_ptr<EdgeControl> make_edge_manager() { return std::make_shared<UnavailableEdge>(); }

}  // namespace orvane
