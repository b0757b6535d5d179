/*
 * Writes diagnostic lines to standard output, and supplies that writer whenever a caller passes no
 * sink of its own.
 */
#include "client/os/console_line.h"

#include <cstdio>

namespace orvane {

void print_console_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

ConsoleSink console_or_stdout(ConsoleSink sink) {
  return sink ? std::move(sink) : ConsoleSink(print_console_line);
}

}  // namespace orvane
