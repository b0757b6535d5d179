#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvane {

struct CommandResult {
  bool started = false;    // false: the program could not be launched at all
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;      // -1 unless the program ran and exited normally
  std::string out;         // UTF-8 on Windows (converted from the console's code page); bytes elsewhere
  std::string err;
};

// Runs one external program with an argument list — never through a shell — and waits at most
// `timeout`. Every command the program runs goes through this, so tests can substitute a fake.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) = 0;
};

}  // namespace orvane
