/*
 * Tracks background threads. spawn starts each thread and stores it, and finished records the
 * body's end by thread id. take_finished then moves those threads out so they are joined outside
 * the mutex. wait_idle waits on the running count through the condition variable.
 */
#include "client/modules/thread_group.h"

#include <algorithm>

namespace orvane {

namespace {
void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}
}  // namespace

ThreadGroup::~ThreadGroup() {
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.detach();  // possibly the very thread running this destructor
    }
  }
}

void ThreadGroup::spawn(std::function<void()> body) {
  std::vector<std::thread> done;
  {
    // Held while the thread starts, so its handle is stored before its body can finish.
    const std::lock_guard lock(mutex_);
    // The threads taken here are joined after the lock is released, so spawning never blocks on a
    // join under the mutex.
    take_finished(done);
    ++running_;
    threads_.emplace_back(std::move(body));
  }
  join_all(done);
}

void ThreadGroup::finished() {
  {
    const std::lock_guard lock(mutex_);
    --running_;
    // The id is recorded before the notify, so a woken wait_idle finds this thread ready to be
    // taken.
    finished_.push_back(std::this_thread::get_id());
  }
  changed_.notify_all();
}

bool ThreadGroup::wait_idle(std::chrono::milliseconds timeout) {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return running_ == 0; })) {
      return false;
    }
    take_finished(done);
  }
  join_all(done);
  return true;
}

void ThreadGroup::take_finished(std::vector<std::thread>& out) {
  const auto self = std::this_thread::get_id();
  std::erase_if(threads_, [&](std::thread& thread) {
    const auto id = thread.get_id();
    // The caller's own thread cannot join itself, and threads whose bodies have not finished stay
    // in the list.
    if (id == self || std::find(finished_.begin(), finished_.end(), id) == finished_.end()) {
      return false;
    }
    out.push_back(std::move(thread));
    return true;
  });
  // Only the caller's own id stays, so a later call from another thread can take that thread.
  std::erase_if(finished_, [&](std::thread::id id) { return id != self; });
}

}  // namespace orvane
