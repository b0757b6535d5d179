#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>

namespace orvane::ui::testing {

// Runs the event loop until `done()` holds; false when `limit` passes first. The limit only
// bounds a failing test, no result depends on it.
template <class Pred>
bool process_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace orvane::ui::testing
