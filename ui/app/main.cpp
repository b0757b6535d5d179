// The program's entry point: one copy per user, the hand-over to an elevated copy, the invite
// code of this launch, the clean-up of old files, then the window and the event loop.
#include <QApplication>

#include <iostream>
#include <string>
#include <vector>

#include "client/os/paths.h"
#include "client/os/process_command_runner.h"
#include "ui/shell/app_identity.h"
#include "ui/shell/elevation.h"
#include "ui/shell/invites.h"
#include "ui/shell/single_instance.h"
#include "ui/shell/startup_files.h"
#include "ui/shell/termination.h"
#include "ui/widgets/chrome.h"
#include "ui/widgets/main_window.h"

namespace {

void log_line(const std::string& line) {
  std::cout << line << std::endl;
}

void set_app_identity(QApplication& app) {
  app.setApplicationName(QStringLiteral("Orvane"));
  app.setApplicationDisplayName(QStringLiteral("Orvane"));
  orvane::shell::register_app_user_model_id();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  // QApplication is created first because the identity setup and the window below need it.
  QApplication app(argc, argv);
  set_app_identity(app);

  std::vector<std::string> args;
  // args keeps argv[0]. Both the invite lookup and the elevation context receive the full list.
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  const PathEnvironment environment = system_path_environment();
  const std::filesystem::path data_dir = profile_dir(environment);
  // The lock is held for the rest of main. A null result means another copy already holds it.
  auto lock = shell::acquire_single_lock(data_dir, shell::lock_wait(environment.env), log_line);
  const std::string code = shell::invite_from_argv(args);

  // For a second launch, the invite code is stashed in the data directory, the existing window is
  // raised, and this copy exits with 0 without a window.
  if (!lock) {
    if (!code.empty()) {
      shell::stash_invite(data_dir, code, log_line);
    }
    shell::activate_existing(shell::single_key(data_dir));
    log_line("Orvane уже запущен — поднял существующее окно.");
    return 0;
  }

  ProcessCommandRunner runner;
  const shell::ElevationContext elevation{.development = shell::is_development_build(),
                                          .elevated = shell::is_admin(),
                                          .env = environment.env,
                                          .real_home = real_user_home(environment),
                                          .argv = args};
  // When bootstrap_elevation returns true, this copy opens no window. It stashes its invite,
  // explicitly unlocks the single-instance lock and exits with 0.
  if (shell::bootstrap_elevation(elevation, runner, shell::system_detached_starter())) {
    if (!code.empty()) {
      shell::stash_invite(data_dir, code, log_line);
    }
    lock->unlock();
    return 0;
  }

  // Old files are cleaned up only by the copy that goes on to show the window, after the lock and
  // elevation checks.
  shell::drop_stale_files(data_dir, log_line);
  ui::MainWindow window;
  // A termination request closes the window.
  shell::on_termination_request(&window, [&window] { window.close(); });
  ui::bring_to_front(&window);
  // A code from this launch's arguments wins over a stashed one. Otherwise take_invite's result is
  // used, which may be empty.
  window.apply_invite(code.empty() ? shell::take_invite(data_dir) : code);
  return QApplication::exec();
}
