#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "client/core/scheduler.h"
#include "client/os/thread_name.h"
#include "tests/support/manual_scheduler.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> done;
  // Notifies under the lock: the test may destroy the waiter as soon as wait() returns, while
  // the timer thread would otherwise still be inside notify_all().
  void add(std::string s) {
    const std::lock_guard lock(mutex);
    done.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return done.size() >= n; });
  }
};

TEST(ThreadScheduler, RunsInDeadlineOrderOnItsNamedThread) {
  Waiter w;  // outlives the scheduler, whose thread notifies it
  ThreadScheduler scheduler;
  // Scheduled first but due last; the gap is wide so a busy machine cannot flip the order.
  scheduler.call_later(600ms, [&] { w.add("late"); });
  scheduler.call_later(0ms, [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    w.add(name);
  });
  scheduler.call_later(20ms, [&] { w.add("early"); });
  ASSERT_TRUE(w.wait(3));
  EXPECT_EQ(w.done, (std::vector<std::string>{"orvane-timer", "early", "late"}));
}

TEST(ThreadScheduler, CancelledTaskNeverRuns) {
  Waiter w;  // outlives the scheduler, whose thread notifies it
  ThreadScheduler scheduler;
  auto handle = scheduler.call_later(30ms, [&] { w.add("cancelled"); });
  scheduler.call_later(60ms, [&] { w.add("kept"); });
  handle.cancel();
  EXPECT_TRUE(handle.cancelled());
  ASSERT_TRUE(w.wait(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.done, std::vector<std::string>{"kept"});
}

TEST(ThreadScheduler, DestructionDropsPendingTasksAndSurvivesAThrowingTask) {
  std::atomic<int> ran{0};
  {
    Waiter w;
    ThreadScheduler scheduler;
    scheduler.call_later(0ms, []() -> void { throw std::runtime_error("task"); });
    scheduler.call_later(5ms, [&] { w.add("after"); });
    ASSERT_TRUE(w.wait(1));
    scheduler.call_later(1h, [&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadScheduler, MayBeDestroyedFromItsOwnTask) {
  // The detached thread may still touch the waiter after the test body ends: share it.
  auto w = std::make_shared<Waiter>();
  auto holder = std::make_shared<ThreadScheduler>();
  auto* raw = holder.get();
  raw->call_later(0ms, [&holder, w] {
    holder.reset();  // last owner goes away inside the task
    w->add("done");
  });
  ASSERT_TRUE(w->wait(1));
  EXPECT_EQ(holder, nullptr);
}

TEST(ManualScheduler, AdvanceRunsDueTasksInOrderIncludingNewlyScheduled) {
  testing::ManualScheduler s;
  std::vector<std::string> order;
  const auto start = s.now();
  s.call_later(300ms, [&] { order.push_back("300"); });
  s.call_later(100ms, [&] {
    order.push_back("100");
    s.call_later(50ms, [&] { order.push_back("150"); });
  });
  auto cancelled = s.call_later(120ms, [&] { order.push_back("cancelled"); });
  cancelled.cancel();
  s.advance(200ms);
  EXPECT_EQ(order, (std::vector<std::string>{"100", "150"}));
  EXPECT_EQ(s.now() - start, 200ms);
  s.advance(100ms);
  EXPECT_EQ(order, (std::vector<std::string>{"100", "150", "300"}));
}

TEST(ThreadName, LongNamesAreCut) {
  std::string seen;
  std::thread([&] {
    set_thread_name("orvane-a-very-long-name");
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "orvane-a-very-l");
}

}  // namespace
}  // namespace orvane
