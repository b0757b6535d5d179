/*
 * Checks ProcessCommandRunner against real system programs: exit code and separate stdout and
 * stderr capture, arguments passed verbatim, and the results for a missing program and a timeout.
 */
#include <gtest/gtest.h>

#include "client/os/process_command_runner.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(ProcessCommandRunner, CapturesOutputAndExitCodeWithoutAShell) {
  ProcessCommandRunner runner;
  auto r = runner.run("/bin/sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"}, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");

  // Arguments are passed as they are: shell syntax inside one is not interpreted.
  r = runner.run("/bin/echo", {"a; rm -rf /nonexistent", "$HOME"}, 5s);
  EXPECT_EQ(r.exit_code, 0);
  // echo joins its arguments with one space, so the literal $HOME shows that nothing was expanded.
  EXPECT_EQ(r.out, "a; rm -rf /nonexistent $HOME\n");
}

TEST(ProcessCommandRunner, MissingProgramAndTimeout) {
  ProcessCommandRunner runner;
  auto missing = runner.run("/nonexistent/program", {}, 5s);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_FALSE(missing.err.empty());

  // The 200 ms limit is far below the 30 s sleep, so the run must be cut off and report exit code
  // -1.
  auto slow = runner.run("/bin/sleep", {"30"}, 200ms);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
}

}  // namespace
}  // namespace orvane
