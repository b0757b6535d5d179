#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core/event_bus.h"

namespace orvane::testing {

// Collects every event of type E from a bus (from any thread) and lets a test wait for them.
template <BusEvent E>
class EventRecorder {
 public:
  explicit EventRecorder(EventBus& bus) : state_(std::make_shared<State>()) {
    bus.on<E>([state = state_](const E& event) {
      {
        const std::lock_guard lock(state->mutex);
        state->events.push_back(std::make_shared<const E>(event));
      }
      state->changed.notify_all();
    });
  }

  [[nodiscard]] std::size_t size() const {
    const std::lock_guard lock(state_->mutex);
    return state_->events.size();
  }
  [[nodiscard]] std::shared_ptr<const E> at(std::size_t i) const {
    const std::lock_guard lock(state_->mutex);
    return state_->events.at(i);
  }
  [[nodiscard]] std::vector<std::shared_ptr<const E>> all() const {
    const std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // True once at least `count` events arrived; false when `timeout` passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->events.size() >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const E>> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testing
