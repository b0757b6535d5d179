/*
 * Checks that windows_command_line joins a program path and its arguments into one command line.
 * Arguments are quoted only when they are empty or hold blanks or quotes, so the Windows argument
 * parser reads back the same list.
 */
#include <gtest/gtest.h>

#include "client/os/process_launcher.h"

namespace orvane {
namespace {

TEST(WindowsCommandLine, QuotesSoTheRuntimeReadsTheSameArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"-c", "room"}, R"(C:\O\edge.exe -c room)"},
      {{"a b", ""}, R"(C:\O\edge.exe "a b" "")"},
      {{R"(say "hi")"}, R"(C:\O\edge.exe "say \"hi\"")"},
      {{R"(dir\)"}, R"(C:\O\edge.exe dir\)"},                           // no quoting, kept as is
      {{R"(dir with space\)"}, R"(C:\O\edge.exe "dir with space\\")"},  // doubled before the closing quote
      {{R"(a\"b)"}, R"(C:\O\edge.exe "a\\\"b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_command_line(R"(C:\O\edge.exe)", c.args), c.line);
  }
  // With no arguments only the program path appears, and it is quoted because it holds a space.
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\Orvane\edge.exe)", {}),
            R"("C:\Program Files\Orvane\edge.exe")");
}

}  // namespace
}  // namespace orvane
