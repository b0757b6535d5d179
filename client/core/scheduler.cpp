#include "client/core/scheduler.h"

#include "client/os/thread_name.h"

namespace orvane {

TimerHandle TaskQueue::push(Scheduler::Clock::time_point due, Scheduler::Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  heap_.push(Entry{due, next_seq_++, std::move(task), cancelled});
  return TimerHandle(cancelled);
}

bool TaskQueue::pop_due(Scheduler::Clock::time_point now, Entry& out) {
  while (!heap_.empty()) {
    if (heap_.top().cancelled->load()) {
      heap_.pop();
      continue;
    }
    if (heap_.top().due > now) {
      return false;
    }
    out = heap_.top();
    heap_.pop();
    return true;
  }
  return false;
}

void TaskQueue::clear() {
  heap_ = {};
}

ThreadScheduler::ThreadScheduler() : thread_([state = state_] { run(state); }) {}

ThreadScheduler::~ThreadScheduler() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from one of its own tasks: nobody may wait for itself
  } else {
    thread_.join();
  }
}

TimerHandle ThreadScheduler::call_later(std::chrono::milliseconds delay, Task task) {
  // Once the task is queued it may run and destroy this scheduler: touch only the shared state.
  const auto state = state_;
  TimerHandle handle;
  {
    const std::lock_guard lock(state->mutex);
    if (state->stopping) {
      return handle;
    }
    handle = state->queue.push(Clock::now() + delay, std::move(task));
  }
  state->wake.notify_all();
  return handle;
}

void ThreadScheduler::run(const std::shared_ptr<State>& state) {
  set_thread_name("orvane-timer");
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    TaskQueue::Entry entry;
    if (state->queue.pop_due(Clock::now(), entry)) {
      lock.unlock();
      if (!entry.cancelled->load()) {
        try {
          entry.task();
        } catch (...) {
          // A failing task must not take the process down; its owner reports its own errors.
        }
      }
      entry = {};  // release the task's captures outside the lock
      lock.lock();
      continue;
    }
    if (state->queue.empty()) {
      state->wake.wait(lock);
    } else {
      state->wake.wait_until(lock, state->queue.next_due());
    }
  }
}

}  // namespace orvane
