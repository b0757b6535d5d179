#pragma once

#include <chrono>
#include <mutex>

#include "client/core/scheduler.h"

namespace orvane::testing {

// A scheduler whose clock only moves when the test says so. Due tasks run on the thread that
// calls advance(), in deadline order; tasks may schedule further tasks.
class ManualScheduler final : public Scheduler {
 public:
  TimerHandle call_later(std::chrono::milliseconds delay, Task task) override {
    const std::lock_guard lock(mutex_);
    return queue_.push(now_ + delay, std::move(task));
  }
  [[nodiscard]] Clock::time_point now() const override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  // Moves the clock forward by `step`, running every task that falls due on the way.
  void advance(std::chrono::milliseconds step) {
    Clock::time_point target;
    {
      const std::lock_guard lock(mutex_);
      target = now_ + step;
    }
    for (;;) {
      TaskQueue::Entry entry;
      {
        const std::lock_guard lock(mutex_);
        if (!queue_.pop_due(target, entry)) {
          now_ = target;
          return;
        }
        now_ = entry.due;
      }
      entry.task();
    }
  }

 private:
  mutable std::mutex mutex_;
  TaskQueue queue_;
  Clock::time_point now_{};
};

}  // namespace orvane::testing
