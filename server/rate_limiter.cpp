/*
 * Counts events per key in fixed windows held in one hash map. allow and count both go through
 * window_of, which restarts a window that has passed and refuses a new key when the table is still
 * full after a forced prune; exhausted only reads. prune runs lazily from these calls.
 */
#include "server/rate_limiter.h"

namespace orvane::server {

RateLimiter::Window* RateLimiter::window_of(const std::string& key, Clock::time_point now) {
  prune(now, false);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // A full table gets one forced sweep before the new key is refused with nullptr.
    if (windows_.size() >= max_keys_) {
      prune(now, true);
      if (windows_.size() >= max_keys_) {
        return nullptr;
      }
    }
    it = windows_.emplace(key, Window{now, 0}).first;
  } else if (now - it->second.start >= window_) {
    it->second = Window{now, 0};
  }
  return &it->second;
}

bool RateLimiter::allow(const std::string& key, Clock::time_point now) {
  Window* w = window_of(key, now);
  if (w == nullptr) {
    return false;
  }
  ++w->count;
  return w->count <= limit_;
}

bool RateLimiter::exhausted(const std::string& key, Clock::time_point now) {
  prune(now, false);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= max_keys_) {
      prune(now, true);
    }
    return windows_.size() >= max_keys_;
  }
  // An expired window counts as unused even before prune drops it, and a count that has reached
  // limit_ means the next attempt would be over.
  return now - it->second.start < window_ && it->second.count >= limit_;
}

void RateLimiter::count(const std::string& key, Clock::time_point now) {
  if (Window* w = window_of(key, now)) {
    ++w->count;
  }
}

void RateLimiter::prune(Clock::time_point now, bool force) {
  // A full table is swept at most once a second: a flood of new keys must not buy a full scan
  // with every request.
  if (now < next_prune_ && (!force || now < next_forced_prune_)) {
    return;
  }
  // Without force, sweeps come at most once per window; a forced one also sets the one-second
  // gate.
  next_prune_ = now + window_;
  next_forced_prune_ = now + std::chrono::seconds(1);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start >= window_) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvane::server
