#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/registry.h"
#include "client/core/scheduler.h"
#include "client/mesh/edge_control.h"
#include "client/mesh/mesh.h"

namespace orvane {

// How long stop() waits for an edge start in flight to end and stop its child.
inline constexpr std::chrono::seconds STOP_SETTLE_LIMIT{15};

struct AppConfig {
  // Names to load; the build's default list when absent. An empty list loads nothing.
  std::optional<std::vector<std::string>> modules;
  std::vector<std::string> without;
  Options options;
  // Collaborators a test replaces; the real ones are created when left empty.
  std::shared_ptr<EdgeControl> edge;
  std::shared_ptr<Scheduler> scheduler;
};

// The assembled application: thin; the work is in the mesh and the modules.
class App {
 public:
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Registry> services;
  std::shared_ptr<Mesh> mesh;
  std::vector<LoadedModule> modules;
  // Declared last so it stops first: no timer task runs while the rest is torn down.
  std::shared_ptr<Scheduler> scheduler;

  // The service registered as `name`, or null when it is not in this build.
  [[nodiscard]] std::shared_ptr<Service> module(const std::string& name) const;
  template <class T>
  [[nodiscard]] std::shared_ptr<T> module_as(const std::string& name) const {
    return std::dynamic_pointer_cast<T>(module(name));
  }
  [[nodiscard]] std::shared_ptr<Service> lobby() const { return module("lobby"); }
  [[nodiscard]] std::shared_ptr<Service> rooms() const { return module("rooms"); }
  [[nodiscard]] std::shared_ptr<Service> quality() const { return module("quality"); }
  // The name of each loaded module, in load order.
  [[nodiscard]] std::vector<std::string> names() const;

  // Starts the modules in load order; a failure propagates and later modules stay unstarted.
  void start();
  // Stops the modules in reverse order (a failure becomes Error "stop"), then lowers the mesh and
  // waits (at most STOP_SETTLE_LIMIT) until no edge start is in flight.
  void stop();
};

// Assembles one bus, one registry, one mesh registered as "mesh", and the modules of `table`
// (`default_names` unless the config names its own list).
App build_app(const ModuleTable& table, const std::vector<std::string>& default_names, AppConfig config = {});

}  // namespace orvane
