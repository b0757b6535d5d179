#include "ui/shell/termination.h"

namespace orvane::shell {

// A GUI process on Windows learns of a session end as a close of its window.
void on_termination_request(QObject*, std::function<void()>) {}

}  // namespace orvane::shell
