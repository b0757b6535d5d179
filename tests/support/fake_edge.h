#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/mesh/edge_control.h"

namespace orvane::testing {

// An edge whose start() can be held until the test releases it, and made to fail.
class FakeEdge final : public EdgeControl {
 public:
  struct StartCall {
    std::string community, key, ip, supernode;
  };

  void start(const std::string& community, const std::string& key, const std::string& ip,
             const std::string& supernode) override {
    std::unique_lock lock(mutex_);
    starts_.push_back({community, key, ip, supernode});
    ++in_start_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || released_ > 0; });
    if (hold_) {
      --released_;
    }
    --in_start_;
    if (!fail_with_.empty()) {
      changed_.notify_all();
      throw std::runtime_error(fail_with_);
    }
    running_ = true;
    ++launched_;
    changed_.notify_all();
  }
  void stop() override {
    const std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
  }
  std::vector<PeerInfo> peers() override {
    const std::lock_guard lock(mutex_);
    ++peer_queries_;
    return peers_;
  }
  std::string iface() const override { return "Orvane"; }
  bool has_process() const override {
    const std::lock_guard lock(mutex_);
    return running_;
  }

  // --- test controls ---
  void hold_starts(bool hold) {
    const std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  void release_one() {
    {
      const std::lock_guard lock(mutex_);
      ++released_;
    }
    changed_.notify_all();
  }
  void fail_with(std::string message) {
    const std::lock_guard lock(mutex_);
    fail_with_ = std::move(message);
  }
  void set_peers(std::vector<PeerInfo> peers) {
    const std::lock_guard lock(mutex_);
    peers_ = std::move(peers);
  }
  bool wait_in_start(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return in_start_ >= count; });
  }
  [[nodiscard]] std::vector<StartCall> starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StartCall> starts_;
  std::vector<PeerInfo> peers_;
  std::string fail_with_;
  bool hold_ = false;
  bool running_ = false;
  int released_ = 0;
  int in_start_ = 0;
  int stops_ = 0;
  int peer_queries_ = 0;
  int launched_ = 0;
};

}  // namespace orvane::testing
