/*
 * Measures elapsed time by subtracting core::Now() readings, so a step of the system clock shows
 * up in the result.
 */
#include "util/time/wall_timer.h"

#include "core/time/clock.h"

void WallTimer::Start() { start_ = core::Now(); }

void WallTimer::Stop() {
  if (!start_.has_value()) return;
  accumulated_ += core::Now() - *start_;
  // Clearing the start keeps a second Stop() from adding this run again.
  start_.reset();
}

void WallTimer::Restart() {
  accumulated_ = core::Duration();
  Start();
}

core::Duration WallTimer::GetDuration() const {
  if (!start_.has_value()) return accumulated_;
  return accumulated_ + (core::Now() - *start_);
}
