#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/os/user_file.h"

namespace orvane {

// How a child is created, beyond its command line and output.
struct ProcessOptions {
  bool no_window = false;  // Windows: create it without a console window
  bool operator==(const ProcessOptions&) const = default;
};

// A launched child. Destroying it neither waits for nor ends the process, and leaves no zombie.
// running() and terminate() may be called from different threads.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // False once the child has exited. Never blocks.
  [[nodiscard]] virtual bool running() = 0;
  // Asks the child to end (Windows: ends it at once). Does not wait.
  virtual void terminate() = 0;
};

struct LaunchRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program itself
  // Set in the child's environment on top of ours; the place for secrets, which the process
  // list shows to every local user when they travel as arguments.
  std::vector<std::pair<std::string, std::string>> env;
  ProcessOptions options;
};

// Starts child processes; the platform's implementation comes from make_process_launcher().
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the child with standard output and error going to `output` and no standard input.
  // The child inherits nothing else of ours: no other descriptor or handle. The caller keeps
  // `output`; the child has its own copy. Throws std::system_error with the system's message
  // when the system refuses.
  virtual std::unique_ptr<ChildProcess> launch(const LaunchRequest& request, const UserFile& output) = 0;
};

std::shared_ptr<ProcessLauncher> make_process_launcher();

// The Windows command line for `program` and `args`, quoted so that the C runtime's parser
// gives the child exactly these arguments back.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvane
