#pragma once

#include "client/os/command_runner.h"

namespace orvane {

// The real runner, on QProcess. Safe to call from any thread; blocks the caller.
class ProcessCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) override;
};

}  // namespace orvane
