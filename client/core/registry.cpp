/*
 * Implements the service registry and module loading. Registry keeps services in a std::map, so
 * names come back sorted. load walks the requested names in order and skips excluded and unknown
 * ones. It then checks each spec's required services against the registry as it stands at that
 * moment, calls setup and registers the instance. A module can therefore require only the mesh or
 * modules earlier in the list.
 */
#include "client/core/registry.h"

#include <algorithm>
#include <stdexcept>

#include "client/core/events.h"

namespace orvane {

void Registry::provide(const std::string& name, std::shared_ptr<Service> service) {
  // A second provide under the same name replaces the earlier service.
  services_[name] = std::move(service);
}

std::shared_ptr<Service> Registry::get(const std::string& name) const {
  auto found = services_.find(name);
  return found == services_.end() ? nullptr : found->second;
}

std::string Registry::missing_message(const std::string& name) {
  return "сервис «" + name + "» не поднят — модуль без него не работает";
}

std::shared_ptr<Service> Registry::require(const std::string& name) const {
  auto service = get(name);
  if (!service) {
    // The same message is used by require_as when the type does not match.
    throw std::runtime_error(missing_message(name));
  }
  return service;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> result;
  result.reserve(services_.size());
  for (const auto& [name, service] : services_) {
    result.push_back(name);  // std::map keeps them sorted
  }
  return result;
}

bool Registry::contains(const std::string& name) const {
  return services_.count(name) != 0;
}

ModuleContext::ModuleContext(std::shared_ptr<EventBus> bus, std::shared_ptr<Registry> services,
                             Options options, std::shared_ptr<Scheduler> scheduler)
    : bus(std::move(bus)),
      services(std::move(services)),
      options(std::move(options)),
      scheduler(std::move(scheduler)) {}

namespace {
const ModuleSpec* find_spec(const ModuleTable& table, const std::string& name) {
  auto found = std::find_if(table.begin(), table.end(), [&](const ModuleSpec& s) { return s.name == name; });
  // With duplicate names in the table, the first matching spec wins.
  return found == table.end() ? nullptr : &*found;
}
}  // namespace

std::vector<std::string> discover(const ModuleTable& table, const std::vector<std::string>& names) {
  std::vector<std::string> present;
  for (const auto& name : names) {
    if (find_spec(table, name) != nullptr) {
      present.push_back(name);
    }
  }
  return present;
}

std::vector<LoadedModule> load(ModuleContext& ctx, const ModuleTable& table,
                               const std::vector<std::string>& names,
                               const std::vector<std::string>& without) {
  std::vector<LoadedModule> loaded;
  for (const auto& name : names) {
    // Exclusion is checked before the table, so an excluded name is skipped even if it is absent.
    if (std::find(without.begin(), without.end(), name) != without.end()) {
      continue;
    }
    const ModuleSpec* entry = find_spec(table, name);
    if (entry == nullptr) {
      continue;
    }
    std::vector<std::string> missing;
    for (const auto& required : entry->requires_services) {
      // Example: with names {"rooms", "lobby"} and rooms requiring lobby, rooms is skipped,
      // because lobby is not provided yet.
      if (!ctx.services->get(required)) {
        missing.push_back(required);
      }
    }
    if (!missing.empty()) {
      ctx.bus->emit(ModuleSkipped(name, missing));
      continue;
    }
    auto instance = entry->setup(ctx);
    // Falls back to the requested name when the spec's name is empty.
    const std::string registered = entry->name.empty() ? name : entry->name;
    // Provided before the next iteration so that later modules' requirements see it.
    ctx.services->provide(registered, instance);
    loaded.push_back({registered, std::move(instance)});
  }
  return loaded;
}

}  // namespace orvane
