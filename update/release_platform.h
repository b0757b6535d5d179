#pragma once

namespace orvane::update {

// Which kind of installer a build downloads: an AppImage on Linux, a setup .exe elsewhere.
enum class ReleasePlatform { LINUX, WINDOWS };

// The platform this build runs on; one definition per OS (release_platform_posix.cpp, _win.cpp).
ReleasePlatform this_platform();

}  // namespace orvane::update
