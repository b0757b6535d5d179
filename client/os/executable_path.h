#pragma once

#include <filesystem>

namespace orvane {

// Full path of the running program's executable; empty when the system cannot tell.
std::filesystem::path running_executable();

}  // namespace orvane
