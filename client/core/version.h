#pragma once

// The application's version string. The build generates it from the project version;
// a compile without the generated header (a tool, a fuzz target) reports "0.0.0".
#if __has_include("orvane_version_gen.h")
#include "orvane_version_gen.h"
#endif

#ifndef ORVANE_VERSION_STRING
#define ORVANE_VERSION_STRING "0.0.0"
#endif

namespace orvane {
inline constexpr const char* APP_VERSION = ORVANE_VERSION_STRING;
}  // namespace orvane
