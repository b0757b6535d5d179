#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orvane::server {

using Clock = std::chrono::steady_clock;

// At most `limit` events per key in each fixed window that starts with the key's first event.
// Keys whose window has passed are dropped now and then, so the table stays bounded by the
// number of keys active within one window.
class RateLimiter {
 public:
  RateLimiter(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Counts one event; false when the key is over its limit in the current window.
  bool allow(const std::string& key, Clock::time_point now);
  [[nodiscard]] std::size_t tracked() const { return windows_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    std::size_t count = 0;
  };
  void prune(Clock::time_point now);

  std::size_t limit_;
  Clock::duration window_;
  std::unordered_map<std::string, Window> windows_;
  Clock::time_point next_prune_{};
};

}  // namespace orvane::server
