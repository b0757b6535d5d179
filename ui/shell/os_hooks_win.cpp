/*
 * Windows versions of the start-up hooks: no socket file, no termination descriptor, and nothing
 * to take.
 */
#include "ui/shell/os_hooks.h"

namespace orvane::shell {

std::optional<std::filesystem::path> single_socket_file(const std::filesystem::path&) {
  return std::nullopt;
}

std::optional<int> watch_termination_signals() {
  return std::nullopt;
}

void take_termination_signal(int) {}

}  // namespace orvane::shell
