#pragma once

// The operating-system side of start-up that Qt does not cover, free of Qt so the Windows
// variants compile on their own.

#include <filesystem>
#include <optional>

namespace orvane::shell {

inline constexpr const char* SINGLE_KEY = "Orvane-single-instance";

// Where the second-launch socket lives for the data directory `data_dir`: a file in it on POSIX
// (copies of other people, or with another data directory, never meet it); none where the path is
// too long for a socket address, or on Windows (a named pipe has no directory).
std::optional<std::filesystem::path> single_socket_file(const std::filesystem::path& data_dir);

// Installs handlers for the system's requests to end (SIGTERM, SIGINT, SIGHUP) and returns a
// descriptor that becomes readable at a request; a second request while the first is handled ends
// the process at once. None where there are no such signals (Windows: a session end reaches the
// window as a close).
std::optional<int> watch_termination_signals();
// Takes one request off that descriptor.
void take_termination_signal(int fd);

}  // namespace orvane::shell
