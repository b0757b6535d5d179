/*
 * Tests the POSIX process launcher. A child must see only descriptors 0 to 2, even when the parent
 * holds descriptors without close-on-exec. A program that cannot be started must surface as a
 * system_error carrying the errno.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "client/os/process_launcher.h"
#include "client/os/user_file.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace orvane {
namespace {

TEST(PosixLauncher, TheChildInheritsItsStandardStreamsOnly) {
  testing::TempDir dir;
  // Descriptors some library left without close-on-exec, at numbers the child can check.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked_file, 0);
  // dup2 makes copies at fixed numbers without close-on-exec, the case the launcher has to close
  // itself.
  ASSERT_EQ(::dup2(leaked_file, 57), 57);
  ::close(leaked_file);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::dup2(pipe_ends[1], 58), 58);

  const auto log = open_user_file(dir.path() / "child.log", {});
  LaunchRequest request;
  request.program = "/bin/sh";
  // The child checks which of these numbers exist under /proc for its own pid, including the log's
  // own descriptor. Only 0 1 2 may print, and they land in the log through standard output.
  request.args = {"-c", "for n in 0 1 2 3 4 5 6 7 8 9 57 58 " + std::to_string(log->native()) +
                            "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo done"};
  auto child = make_process_launcher()->launch(request, *log);
  ASSERT_TRUE(testing::eventually([&] { return !child->running(); }));
  ::close(57);
  ::close(58);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(log->contents(), "0 1 2 done\n");
}

TEST(PosixLauncher, ARefusedLaunchCarriesTheSystemsMessage) {
  testing::TempDir dir;
  const auto log = open_user_file(dir.path() / "child.log", {});
  LaunchRequest request;
  request.program = dir.path() / "missing";
  try {
    (void)make_process_launcher()->launch(request, *log);
    ADD_FAILURE() << "launched a missing program";
  } catch (const std::system_error& e) {
    // launch itself throws, with the ENOENT from the missing path.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace orvane
