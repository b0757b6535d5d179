#pragma once

namespace orvane {

// Reconnect delays: start, start×factor, … capped; exact, without jitter. Not thread-safe:
// its owner guards it.
class Backoff {
 public:
  explicit Backoff(double start = 3.0, double factor = 2.0, double cap = 30.0);

  // The delay to wait now, in seconds; the one after it grows by `factor` up to `cap`.
  double next();
  void reset();

 private:
  double start_;
  double factor_;
  double cap_;
  double current_;
};

}  // namespace orvane
