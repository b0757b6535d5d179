#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/mesh/edge_control.h"

namespace orvane::testing {

// An edge whose start() can be held until the test releases it, and made to fail. It counts
// what happened (starts entered and finished, launches, stops) so tests wait on counts, not
// on time.
class FakeEdge final : public EdgeControl {
 public:
  struct StartCall {
    std::string community, key, ip, supernode;
    bool operator==(const StartCall&) const = default;
  };

  void start(const std::string& community, const std::string& key, const std::string& ip,
             const std::string& supernode) override {
    std::unique_lock lock(mutex_);
    const StartCall call{community, key, ip, supernode};
    starts_.push_back(call);
    ++in_start_;
    if (in_start_ > 1) {
      ++overlapping_;  // the mesh let two calls in at once
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || released_ > 0; });
    if (start_time_.count() > 0) {
      lock.unlock();  // a start that takes a while widens the windows that races hit
      std::this_thread::sleep_for(start_time_);
      lock.lock();
    }
    if (hold_) {
      --released_;
    }
    --in_start_;
    ++finished_;
    if (!fail_with_.empty()) {
      changed_.notify_all();
      throw std::runtime_error(fail_with_);
    }
    running_ = call;
    ++launched_;
    changed_.notify_all();
  }
  void stop() override {
    const std::lock_guard lock(mutex_);
    if (in_start_ > 0) {
      ++overlapping_;
    }
    ++stops_;
    running_.reset();
    changed_.notify_all();
  }
  std::vector<PeerInfo> peers() override {
    const std::lock_guard lock(mutex_);
    ++peer_queries_;
    return peers_;
  }
  std::string iface() const override { return "Orvane"; }
  bool has_process() const override {
    const std::lock_guard lock(mutex_);
    return running_.has_value();
  }

  // --- test controls ---
  void hold_starts(bool hold) {
    {
      const std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    changed_.notify_all();
  }
  void release_one() {
    {
      const std::lock_guard lock(mutex_);
      ++released_;
    }
    changed_.notify_all();
  }
  void take_time_to_start(std::chrono::microseconds duration) {
    const std::lock_guard lock(mutex_);
    start_time_ = duration;
  }
  // The daemon exits by itself, as a crash would: no stop() is involved.
  void die() {
    const std::lock_guard lock(mutex_);
    running_.reset();
  }
  void fail_with(std::string message) {
    const std::lock_guard lock(mutex_);
    fail_with_ = std::move(message);
  }
  void set_peers(std::vector<PeerInfo> peers) {
    const std::lock_guard lock(mutex_);
    peers_ = std::move(peers);
  }
  // True once `count` start calls are inside start() at the same time.
  bool wait_in_start(int count = 1) {
    return wait([&] { return in_start_ >= count; });
  }
  // True once start() has been entered `count` times in all.
  bool wait_starts(std::size_t count) {
    return wait([&] { return starts_.size() >= count; });
  }
  // True once `count` start calls have returned, launched or failed.
  bool wait_finished(int count) {
    return wait([&] { return finished_ >= count; });
  }
  bool wait_launched(int count) {
    return wait([&] { return launched_ >= count; });
  }
  bool wait_stops(int count) {
    return wait([&] { return stops_ >= count; });
  }
  [[nodiscard]] std::vector<StartCall> starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
  }
  // The grant of the running child, if one runs.
  [[nodiscard]] std::optional<StartCall> running() const {
    const std::lock_guard lock(mutex_);
    return running_;
  }
  [[nodiscard]] int stops() const {
    const std::lock_guard lock(mutex_);
    return stops_;
  }
  [[nodiscard]] int peer_queries() const {
    const std::lock_guard lock(mutex_);
    return peer_queries_;
  }
  [[nodiscard]] int launched() const {
    const std::lock_guard lock(mutex_);
    return launched_;
  }
  [[nodiscard]] int finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
  }
  // Calls of start() or stop() that overlapped another start(): the mesh must serialise them.
  [[nodiscard]] int overlapping() const {
    const std::lock_guard lock(mutex_);
    return overlapping_;
  }

 private:
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StartCall> starts_;
  std::vector<PeerInfo> peers_;
  std::string fail_with_;
  std::optional<StartCall> running_;
  std::chrono::microseconds start_time_{0};
  bool hold_ = false;
  int released_ = 0;
  int in_start_ = 0;
  int finished_ = 0;
  int stops_ = 0;
  int peer_queries_ = 0;
  int launched_ = 0;
  int overlapping_ = 0;
};

}  // namespace orvane::testing
