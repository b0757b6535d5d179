#include "client/os/process_launcher.h"

namespace orvane {

namespace {

// One argument as the Microsoft C runtime reads it back: quotes around anything empty or holding
// white space or a quote; backslashes doubled only where they precede a quote.
void append_quoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, program);
  for (const auto& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace orvane
