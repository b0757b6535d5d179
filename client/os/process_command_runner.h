#pragma once

#include "client/os/command_runner.h"

namespace orvane {

// The real runner: QProcess on POSIX systems; on Windows CreateProcessW with the program's full
// path, no console window (CREATE_NO_WINDOW), only the three standard handles inherited, and
// output converted from the console's code page. Safe to call from any thread; blocks the caller.
class ProcessCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override;
};

}  // namespace orvane
