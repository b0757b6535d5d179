/*
 * Bridges the termination descriptor to one handler call on context's event loop. Without a
 * descriptor nothing is installed.
 */
#include "ui/shell/termination.h"

#include <QSocketNotifier>

#include "ui/shell/os_hooks.h"

namespace orvane::shell {

void on_termination_request(QObject* context, std::function<void()> handler) {
  const auto fd = watch_termination_signals();
  if (!fd) {
    return;
  }
  auto* notifier = new QSocketNotifier(*fd, QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context,
                   [notifier, fd = *fd, handler = std::move(handler)] {
                     take_termination_signal(fd);
                     // The notifier is disabled so the handler runs only once; later signals end
                     // the process in the signal handler itself.
                     notifier->setEnabled(false);
                     handler();
                   });
}

}  // namespace orvane::shell
