#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/event_bus.h"
#include "client/core/scheduler.h"
#include "client/core/service.h"

namespace orvane {

// Services by name: "mesh" and every loaded module. Filled during assembly, read afterwards,
// hence no lock.
class Registry {
 public:
  void provide(const std::string& name, std::shared_ptr<Service> service);
  [[nodiscard]] std::shared_ptr<Service> get(const std::string& name) const;
  // Throws std::runtime_error "сервис «{name}» не поднят — ..." when nothing is registered.
  [[nodiscard]] std::shared_ptr<Service> require(const std::string& name) const;
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] bool contains(const std::string& name) const;

  template <class T>
  [[nodiscard]] std::shared_ptr<T> get_as(const std::string& name) const {
    return std::dynamic_pointer_cast<T>(get(name));
  }
  // As require(), and the service must be a T.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> require_as(const std::string& name) const {
    auto typed = std::dynamic_pointer_cast<T>(require(name));
    if (!typed) {
      throw std::runtime_error(missing_message(name));
    }
    return typed;
  }

 private:
  static std::string missing_message(const std::string& name);
  std::map<std::string, std::shared_ptr<Service>> services_;
};

using Options = std::map<std::string, std::any>;

// The little a module receives from the core. The scheduler is the application's one timer
// thread and clock, shared by every module.
struct ModuleContext {
  ModuleContext(std::shared_ptr<EventBus> bus, std::shared_ptr<Registry> services, Options options = {},
                std::shared_ptr<Scheduler> scheduler = nullptr);

  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Registry> services;
  Options options;
  std::shared_ptr<Scheduler> scheduler;

  [[nodiscard]] std::shared_ptr<Service> get(const std::string& name) const { return services->get(name); }
  [[nodiscard]] std::shared_ptr<Service> require(const std::string& name) const {
    return services->require(name);
  }
  // The option `name` as a T, or nullopt when absent or of another type.
  template <class T>
  [[nodiscard]] std::optional<T> option(const std::string& name) const {
    auto found = options.find(name);
    if (found == options.end()) {
      return std::nullopt;
    }
    if (const T* value = std::any_cast<T>(&found->second)) {
      return *value;
    }
    return std::nullopt;
  }
};

// A loaded module: started in load order, stopped in reverse.
class Module : public Service {
 public:
  virtual void start() {}
  virtual void stop() {}
};

// One entry of the build's module table.
struct ModuleSpec {
  std::string name;
  std::vector<std::string> requires_services;
  std::function<std::shared_ptr<Module>(ModuleContext&)> setup;
};

// The modules compiled into a build, looked up by name.
using ModuleTable = std::vector<ModuleSpec>;

struct LoadedModule {
  std::string name;
  std::shared_ptr<Module> instance;
};

// The subset of `names` present in `table`, in the given order.
std::vector<std::string> discover(const ModuleTable& table, const std::vector<std::string>& names);

// Brings up `names` in order; skips absent and `without` names silently and modules whose
// requirements are not registered with a ModuleSkipped event. A failing setup propagates.
std::vector<LoadedModule> load(ModuleContext& ctx, const ModuleTable& table,
                               const std::vector<std::string>& names,
                               const std::vector<std::string>& without = {});

}  // namespace orvane
