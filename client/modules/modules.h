#pragma once

#include <string>
#include <vector>

#include "client/app/app.h"
#include "client/core/registry.h"

namespace orvane {

// The built-in modules, in the order they come up.
inline const std::vector<std::string> BUILTIN = {"lobby", "rooms", "quality"};

// The modules compiled into this build.
const ModuleTable& module_table();

// The built-ins (or `names`) that this build has.
std::vector<std::string> available_modules(const std::vector<std::string>& names = {});

// The application with this build's modules.
App build_app(AppConfig config = {});

}  // namespace orvane
