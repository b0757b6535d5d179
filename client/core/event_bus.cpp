/*
 * Implements EventBus. subscribe stores each callback behind a shared_ptr, keyed by event type.
 * deliver copies those pointers under the lock and calls them outside it, so a callback
 * unsubscribed mid-delivery stays alive until the delivery ends. report_failure hands a
 * subscriber's exception to the injected handler, or prints it.
 */
#include "client/core/event_bus.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "client/core/type_name.h"

namespace orvane {

EventBus::EventBus(ErrorHandler on_error) : on_error_(std::move(on_error)) {}

EventBus::SubscriptionId EventBus::subscribe(std::type_index type, Callback callback) {
  const std::lock_guard lock(mutex_);
  // Ids start at 1, are shared across all types and are never reused.
  const SubscriptionId id = next_id_++;
  table_[type].push_back({id, std::make_shared<Callback>(std::move(callback))});
  return id;
}

void EventBus::unsubscribe(std::type_index type, SubscriptionId id) {
  // The callback is destroyed after the lock is released: what it captured may unsubscribe or
  // emit from its destructor.
  std::shared_ptr<Callback> removed;
  const std::lock_guard lock(mutex_);
  auto found = table_.find(type);
  // An unknown type is a no-op, like an unknown id.
  if (found == table_.end()) {
    return;
  }
  auto& list = found->second;
  auto it = std::find_if(list.begin(), list.end(), [id](const Registration& r) { return r.id == id; });
  if (it != list.end()) {
    removed = std::move(it->callback);
    list.erase(it);
  }
}

void EventBus::deliver(const Event& event) {
  std::vector<std::shared_ptr<Callback>> copy;
  {
    const std::lock_guard lock(mutex_);
    // The lookup uses the exact dynamic type, so a subscriber to a base event type receives
    // nothing for derived events.
    auto found = table_.find(std::type_index(typeid(event)));
    if (found == table_.end()) {
      return;
    }
    copy.reserve(found->second.size());
    for (const auto& registration : found->second) {
      copy.push_back(registration.callback);
    }
  }
  for (const auto& callback : copy) {
    // Each callback has its own try, so one throwing subscriber does not keep the later ones from
    // running.
    try {
      (*callback)(event);
    } catch (...) {
      report_failure(event, std::current_exception());
    }
  }
}

void EventBus::report_failure(const Event& event, std::exception_ptr error) const {
  if (on_error_) {
    on_error_(std::type_index(typeid(event)), error);  // its own exception reaches the emitter
    return;
  }
  // Without a handler, a line naming the event type and the exception goes to stdout and is
  // flushed at once.
  const std::string line = "[events] подписчик на «" + short_type_name(typeid(event)) +
                           "» упал: " + describe_exception(error) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane
