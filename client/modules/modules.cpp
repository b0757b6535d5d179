#include "client/modules/modules.h"

#include "client/modules/lobby.h"

namespace orvane {

const ModuleTable& module_table() {
  // Each built-in module adds its entry here as it lands; order does not matter, BUILTIN decides.
  static const ModuleTable table = {lobby_module()};
  return table;
}

std::vector<std::string> available_modules(const std::vector<std::string>& names) {
  return discover(module_table(), names.empty() ? BUILTIN : names);
}

App build_app(AppConfig config) {
  return orvane::build_app(module_table(), BUILTIN, std::move(config));
}

}  // namespace orvane
