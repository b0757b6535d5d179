#pragma once

// An orderly end when the system asks the program to end (SIGTERM at logout or from a service
// manager, SIGINT, SIGHUP): the same path as closing the window, so the edge is lowered and the
// room left instead of the process vanishing with its child still up.

#include <QObject>

#include <functional>

namespace orvane::shell {

// From now on, a termination request runs `handler` once on `context`'s thread (through its
// event loop, never inside the signal handler); a second request while the first is handled
// ends the process at once. Windows: nothing to do (session end reaches the window as a close).
void on_termination_request(QObject* context, std::function<void()> handler);

}  // namespace orvane::shell
