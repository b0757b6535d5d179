#include "server/rate_limiter.h"

namespace orvane::server {

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  prune(now);
  auto [it, inserted] = windows_.try_emplace(key, Window{now, 0});
  Window& w = it->second;
  if (!inserted && now - w.start >= window_) {
    w = Window{now, 0};
  }
  ++w.count;
  return w.count <= limit_;
}

void RateLimiter::prune(Clock::time_point now) {
  if (now < next_prune_) {
    return;
  }
  next_prune_ = now + window_;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start >= window_) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvane::server
