/*
 * next() returns the held delay, then grows it by the factor up to the cap; with the defaults: 3,
 * 6, 12, 24, 30, 30 seconds.
 */
#include "client/modules/backoff.h"

#include <algorithm>

namespace orvane {

Backoff::Backoff(double start, double factor, double cap)
    : start_(start), factor_(factor), cap_(cap), current_(start) {}

double Backoff::next() {
  const double delay = current_;
  current_ = std::min(current_ * factor_, cap_);
  return delay;
}

void Backoff::reset() {
  current_ = start_;
}

}  // namespace orvane
