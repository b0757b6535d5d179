#pragma once

// The single entry of bus events into the interface. Bus callbacks run on whatever thread
// emitted the event; the bridge re-delivers each one on the GUI thread through a signal, queued
// when emitted elsewhere and run at once when emitted on the GUI thread itself.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core/event_bus.h"

namespace orvane::ui {

using Callable = std::function<void()>;

class QtBridge : public QObject {
  Q_OBJECT

 public:
  // Lives on the thread that creates it, which must be the GUI thread.
  QtBridge(std::shared_ptr<EventBus> bus, QObject* parent = nullptr);
  ~QtBridge() override;

  // Subscribes on the bus a function that only hands `callback(event)` to the GUI thread.
  template <BusEvent E, class F>
  requires std::invocable<F&, const E&>
  void on(F&& callback) {
    auto cb = std::make_shared<std::decay_t<F>>(std::forward<F>(callback));
    const auto id = bus_->on<E>([link = link_, cb](const E& event) {
      // The event is copied: the emitter's object is gone by the time the GUI thread runs it.
      link->post([cb, copy = std::make_shared<const E>(event)] { (*cb)(*copy); });
    });
    unsubscribers_.push_back([bus = bus_, id] { bus->off<E>(id); });
  }

  // Runs `fn` on the GUI thread: at once when called there, else queued.
  void post(Callable fn);

 Q_SIGNALS:
  void relay(orvane::ui::Callable fn);

 private Q_SLOTS:
  void run(const orvane::ui::Callable& fn);

 private:
  // What bus callbacks hold on to: the bridge may be gone while a worker still delivers.
  struct Link {
    std::mutex mutex;
    QtBridge* bridge = nullptr;
    void post(Callable fn);
  };

  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Link> link_;
  std::vector<std::function<void()>> unsubscribers_;
};

}  // namespace orvane::ui

Q_DECLARE_METATYPE(orvane::ui::Callable)
