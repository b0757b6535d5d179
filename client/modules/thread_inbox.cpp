#include "client/modules/thread_inbox.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace orvane {

namespace {

// Any event it receives means "look into the inbox"; the event itself is never read.
class Waker final : public QObject {
 public:
  explicit Waker(ThreadInbox& inbox) : inbox_(inbox) {}
  bool event(QEvent* /*event*/) override {
    inbox_.drain();
    return true;
  }

 private:
  ThreadInbox& inbox_;
};

}  // namespace

ThreadInbox::ThreadInbox() : waker_(std::make_unique<Waker>(*this)) {}

ThreadInbox::~ThreadInbox() {
  close();
}

bool ThreadInbox::post(std::function<void()> task) {
  // Allocated before the lock is released, so the receiver's lock orders it before its free.
  auto* wake = new QEvent(QEvent::User);
  {
    const std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      // Posted under the lock: close() cannot destroy the waker in between.
      QCoreApplication::postEvent(waker_.get(), wake);
      return true;
    }
  }
  delete wake;
  return false;
}

void ThreadInbox::drain() {
  std::deque<std::function<void()>> ready;
  {
    const std::lock_guard lock(mutex_);
    ready.swap(tasks_);
  }
  for (auto& task : ready) {
    task();
  }
}

void ThreadInbox::close() {
  std::deque<std::function<void()>> dropped;
  std::unique_ptr<QObject> waker;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    waker = std::move(waker_);
  }
  // Destroying the waker discards its pending wake-ups; the dropped tasks die unrun here.
}

}  // namespace orvane
