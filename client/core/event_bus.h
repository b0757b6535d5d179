#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane {

// Base of every bus event. Events are immutable records: fields are set by the constructor
// and subscribers only ever see a const reference.
struct Event {
  Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = delete;
  virtual ~Event() = default;
};

template <class E>
concept BusEvent = std::derived_from<E, Event>;

// Typed publish/subscribe. Dispatch is on the exact dynamic type of the emitted event;
// callbacks run synchronously on the emitting thread, outside the table lock, over a copy of
// the subscriber list, so they may subscribe, unsubscribe and emit themselves.
class EventBus {
 public:
  using SubscriptionId = std::uint64_t;
  // Called with the event's type and the exception when a subscriber throws.
  using ErrorHandler = std::function<void(std::type_index, std::exception_ptr)>;

  explicit EventBus(ErrorHandler on_error = {});
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  template <BusEvent E, class F>
  requires std::invocable<F&, const E&> SubscriptionId on(F&& callback) {
    return subscribe(typeid(E), [cb = std::forward<F>(callback)](const Event& event) mutable {
      cb(static_cast<const E&>(event));
    });
  }

  // Removes the registration `id` of type E; an unknown id changes nothing.
  template <BusEvent E>
  void off(SubscriptionId id) {
    unsubscribe(typeid(E), id);
  }

  template <BusEvent E>
  void emit(const E& event) {
    deliver(event);
  }

 private:
  using Callback = std::function<void(const Event&)>;
  struct Registration {
    SubscriptionId id;
    std::shared_ptr<Callback> callback;
  };

  SubscriptionId subscribe(std::type_index type, Callback callback);
  void unsubscribe(std::type_index type, SubscriptionId id);
  void deliver(const Event& event);
  void report_failure(const Event& event, std::exception_ptr error) const;

  const ErrorHandler on_error_;
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::vector<Registration>> table_;
  SubscriptionId next_id_ = 1;
};

}  // namespace orvane
