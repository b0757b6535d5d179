#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {

// Background threads that nobody waits for unless asked. Each body must call finished() as
// its last step; finished threads are joined lazily by the next spawn() (so handles do not
// pile up over a long run) or by wait_idle(). Whatever still runs when the group goes is
// detached: nothing at exit waits for it.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  void spawn(std::function<void()> body);
  // Called by a body, on its own thread, when it is done.
  void finished();
  // Waits until every body has finished, then until those threads have exited (their
  // thread-local state included); false when `timeout` passes first.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  // Under mutex_: moves out the threads whose bodies are done, never the caller's own.
  void take_finished(std::vector<std::thread>& out);

  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // bodies done; their threads are about to exit
};

}  // namespace orvane
