#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orvane::server {

using Clock = std::chrono::steady_clock;

// At most `limit` events per key in each fixed window that starts with the key's first event.
// Keys whose window has passed are dropped now and then, and at most `max_keys` are tracked: a
// new key finding the table full is refused until windows pass, so memory stays bounded even
// when the keys are chosen by strangers.
class RateLimiter {
 public:
  static constexpr std::size_t DEFAULT_MAX_KEYS = 100000;

  RateLimiter(std::size_t limit, Clock::duration window, std::size_t max_keys = DEFAULT_MAX_KEYS)
      : limit_(limit), window_(window), max_keys_(max_keys) {}

  // Counts one event; false when the key is over its limit in the current window.
  bool allow(const std::string& key, Clock::time_point now);
  // Budgets for failures: true when the key may not try now (its window is used up, or it is
  // new and the table is full). Counts nothing.
  [[nodiscard]] bool exhausted(const std::string& key, Clock::time_point now);
  // Counts one failure against the key (dropped when the table is full).
  void count(const std::string& key, Clock::time_point now);
  [[nodiscard]] std::size_t tracked() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    std::size_t count = 0;
  };
  // The key's current window, nullptr when it is new and there is no room for it.
  Window* window_of(const std::string& key, Clock::time_point now);
  void prune(Clock::time_point now, bool force);

  std::size_t limit_;
  Clock::duration window_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point next_prune_{};
  Clock::time_point next_forced_prune_{};
};

}  // namespace orvane::server
