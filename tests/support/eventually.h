#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace orvane::testing {

// Polls `done` until it holds or `limit` passes; the result of the last poll, which always
// follows the last pause. Pauses start short for conditions that settle at once and grow to
// 200 ms, so a condition that runs commands is not run in a tight loop.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return true;
}

// The same with the limit in milliseconds.
inline bool eventually(const std::function<bool()>& done, int limit_ms) {
  return eventually(done, std::chrono::milliseconds(limit_ms));
}

}  // namespace orvane::testing
