/*
 * Runs a program through QProcess and collects its output. It waits up to `timeout` for the start,
 * closes the child's input, then waits up to `timeout` again for the end, killing the child if
 * that runs out.
 */
#include "client/os/process_command_runner.h"

#include <QProcess>
#include <QStringList>

namespace orvane {

CommandResult ProcessCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  CommandResult result;
  QStringList arguments;
  arguments.reserve(static_cast<qsizetype>(args.size()));
  for (const auto& a : args) {
    arguments << QString::fromStdString(a);
  }
  QProcess process;
  process.setProgram(QString::fromStdString(program));
  process.setArguments(arguments);
  process.start();
  // The same budget applies to starting and to finishing separately. With a kill after that, the
  // whole call can take up to twice `timeout` plus one second.
  const auto deadline = static_cast<int>(timeout.count());
  if (!process.waitForStarted(deadline)) {
    result.err = process.errorString().toStdString();
    return result;
  }
  result.started = true;
  process.closeWriteChannel();
  if (!process.waitForFinished(deadline)) {
    result.timed_out = true;
    process.kill();
    process.waitForFinished(1000);
  }
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  // exit_code is set only for a normal exit within time. A timeout or crash leaves it as
  // CommandResult starts it.
  if (!result.timed_out && process.exitStatus() == QProcess::NormalExit) {
    result.exit_code = process.exitCode();
  }
  return result;
}

}  // namespace orvane
