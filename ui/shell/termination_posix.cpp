#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "ui/shell/termination.h"

namespace orvane::shell {

namespace {

// The signal handler may only write to a descriptor; it cannot reach an object.
int wake_fds[2] = {-1, -1};    // NOLINT: shared with the signal handler
std::atomic<int> requests{0};  // lock-free, so the handler may touch it

void on_signal(int) {
  if (requests.fetch_add(1) > 0) {
    std::_Exit(128 + SIGTERM);  // asked again while the orderly end runs: the user means it
  }
  const char byte = 1;
  (void)!::write(wake_fds[0], &byte, 1);
}

}  // namespace

void on_termination_request(QObject* context, std::function<void()> handler) {
  if (wake_fds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake_fds) != 0) {
    return;  // no way to hear the request: the default action stays
  }
  (void)::fcntl(wake_fds[0], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(wake_fds[1], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, handler = std::move(handler)] {
    char byte = 0;
    (void)!::read(wake_fds[1], &byte, 1);
    notifier->setEnabled(false);
    handler();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace orvane::shell
