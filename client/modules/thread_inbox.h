#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace orvane {

// Hands tasks to a thread that runs a Qt event loop. Created and closed on that thread;
// post() works from any thread. Tasks travel through a mutex-guarded queue and only a bare
// wake-up event goes through Qt's own queue, so the hand-over stays visible to
// ThreadSanitizer even though Qt itself is not instrumented.
class ThreadInbox {
 public:
  ThreadInbox();
  ~ThreadInbox();
  ThreadInbox(const ThreadInbox&) = delete;
  ThreadInbox& operator=(const ThreadInbox&) = delete;

  // Queues `task` for the owning thread's event loop; false (and `task` destroyed unrun) once
  // the inbox is closed.
  bool post(std::function<void()> task);
  // On the owning thread: refuses further tasks and destroys the pending ones unrun.
  void close();
  // On the owning thread: runs what is queued now.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::unique_ptr<QObject> waker_;
};

}  // namespace orvane
