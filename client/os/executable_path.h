#pragma once

#include <filesystem>

namespace orvane {

// Full path of the running program's executable; empty when the system cannot tell.
std::filesystem::path running_executable();

// The directory of the system's own programs (Windows: System32), from which an elevated
// program runs system commands by full path; empty where there is no such single directory.
std::filesystem::path system_directory();

}  // namespace orvane
