#pragma once

#include <functional>
#include <string>

namespace orvane {

// Receives one diagnostic line (without its line break). Components that print take one, so
// tests can read what would have reached the console.
using ConsoleSink = std::function<void(const std::string& line)>;

// Writes `line` and a line break to standard output and flushes it.
void print_console_line(const std::string& line);

// `sink` when set, otherwise print_console_line.
ConsoleSink console_or_stdout(ConsoleSink sink);

}  // namespace orvane
