/*
 * Assembles and runs the application. build_app creates the bus, the registry, the mesh and the
 * scheduler, and registers the mesh before any module loads so that module requirements can find
 * it. start runs the modules in load order. stop walks them in reverse and turns each failure into
 * an Error event so that the remaining modules still stop, then lowers the mesh.
 */
#include "client/app/app.h"

#include <exception>

#include "client/core/events.h"
#include "client/core/type_name.h"

namespace orvane {

std::shared_ptr<Service> App::module(const std::string& name) const {
  return services->get(name);
}

std::vector<std::string> App::names() const {
  std::vector<std::string> result;
  result.reserve(modules.size());
  for (const auto& loaded : modules) {
    // A module registered under an empty name is listed as "?".
    result.push_back(loaded.name.empty() ? "?" : loaded.name);
  }
  return result;
}

void App::start() {
  for (const auto& loaded : modules) {
    loaded.instance->start();
  }
}

void App::stop() {
  // Reverse order: a module may require ones loaded before it, so it stops first.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    const auto& loaded = *it;
    try {
      loaded.instance->stop();
    } catch (const std::exception& e) {
      // typeid of the dereferenced instance gives its dynamic type, so the detail names the
      // concrete module, e.g. "Lobby: ...".
      bus->emit(Error("stop", short_type_name(typeid(*loaded.instance)) + ": " + e.what()));
    } catch (...) {
      bus->emit(Error("stop", short_type_name(typeid(*loaded.instance)) + ": unknown exception"));
    }
  }
  mesh->down();
  // A start still in flight stops its own child when it ends; wait for that (bounded), or the
  // child would outlive the process.
  mesh->wait_settled(STOP_SETTLE_LIMIT);
}

App build_app(const ModuleTable& table, const std::vector<std::string>& default_names, AppConfig config) {
  App app;
  app.bus = std::make_shared<EventBus>();
  app.services = std::make_shared<Registry>();
  app.mesh = std::make_shared<Mesh>(app.bus, std::move(config.edge));
  // Registered before load so that a spec requiring "mesh" is not skipped.
  app.services->provide("mesh", app.mesh);
  app.scheduler = config.scheduler ? std::move(config.scheduler) : std::make_shared<ThreadScheduler>();
  ModuleContext ctx(app.bus, app.services, config.options, app.scheduler);
  // With config.modules absent the defaults load; an explicitly empty list loads nothing.
  app.modules = load(ctx, table, config.modules.value_or(default_names), config.without);
  return app;
}

}  // namespace orvane
