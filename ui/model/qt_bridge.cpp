#include "ui/model/qt_bridge.h"

#include <QThread>

#include <cstdio>
#include <string>

#include "client/core/type_name.h"

namespace orvane::ui {

QtBridge::QtBridge(std::shared_ptr<EventBus> bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), link_(std::make_shared<Link>()) {
  qRegisterMetaType<Callable>();
  connect(this, &QtBridge::relay, this, &QtBridge::run, Qt::AutoConnection);
  link_->bridge = this;
}

QtBridge::~QtBridge() {
  {
    // Waits for a worker that is emitting right now; later deliveries find no bridge.
    const std::lock_guard lock(link_->mutex);
    link_->bridge = nullptr;
  }
  for (const auto& off : unsubscribers_) {
    off();
  }
}

void QtBridge::post(Callable fn) {
  link_->post(std::move(fn));
}

void QtBridge::Link::post(Callable fn) {
  QtBridge* target = nullptr;
  {
    const std::lock_guard lock(mutex);
    target = bridge;
    if (target != nullptr && target->thread() != QThread::currentThread()) {
      // Queued: only posts an event, safe under the lock that keeps the bridge alive.
      Q_EMIT target->relay(std::move(fn));
      return;
    }
  }
  if (target != nullptr) {
    // On the GUI thread itself the bridge cannot vanish under us; run inside the emit.
    Q_EMIT target->relay(std::move(fn));
  }
}

void QtBridge::run(const Callable& fn) {
  {
    // A queued delivery was posted under this lock: taking it orders the emitting thread's
    // writes (the copied event) before this call in a way ThreadSanitizer sees, which Qt's own
    // event queue is not. Never held here otherwise: a direct delivery posts outside it.
    const std::lock_guard lock(link_->mutex);
  }
  try {
    fn();
  } catch (...) {
    const std::string line =
        "[bridge] обработчик события упал: " + describe_exception(std::current_exception()) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace orvane::ui
