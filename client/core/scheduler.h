#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orvane {

// Cancels one scheduled task. Copies share the task; cancelling an already run or already
// cancelled task does nothing. A task already running is not interrupted: callers that care
// recognise stale work by their own generation counters.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) {
      cancelled_->store(true);
    }
  }
  [[nodiscard]] bool cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// One-shot timers and the monotonic clock, injectable so timing logic is tested without
// sleeping. Tasks must be short: they share one thread.
class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  virtual ~Scheduler() = default;
  virtual TimerHandle call_later(std::chrono::milliseconds delay, Task task) = 0;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
};

// Ordered queue of pending tasks, shared by the real and the manual scheduler.
class TaskQueue {
 public:
  struct Entry {
    Scheduler::Clock::time_point due;
    std::uint64_t seq;
    Scheduler::Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  TimerHandle push(Scheduler::Clock::time_point due, Scheduler::Task task);
  // Removes and returns the earliest entry due at or before `now`, skipping cancelled ones.
  bool pop_due(Scheduler::Clock::time_point now, Entry& out);
  [[nodiscard]] bool empty() const { return heap_.empty(); }
  [[nodiscard]] Scheduler::Clock::time_point next_due() const { return heap_.top().due; }
  void clear();

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::uint64_t next_seq_ = 0;
};

// The production scheduler: one named thread ("orvane-timer") with a deadline queue.
// Destruction drops pending tasks and waits only for a task that is running right now.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  TimerHandle call_later(std::chrono::milliseconds delay, Task task) override;
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }

 private:
  // Lives as long as the thread, so a scheduler destroyed from one of its own tasks can let
  // that thread finish on its own.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    TaskQueue queue;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace orvane
