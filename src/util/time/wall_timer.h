// WallTimer: a wall-clock stopwatch. It holds the time it was last started (absent while stopped)
// and the duration accumulated over the earlier runs; the elapsed time is that sum plus, while it
// runs, the time since the start. Times are read with core::Now().
//
// Not thread-safe: one owner starts, stops and reads it.
#ifndef UTIL_TIME_WALL_TIMER_H_
#define UTIL_TIME_WALL_TIMER_H_

#include <optional>

#include "core/time/duration.h"
#include "core/time/time.h"

class WallTimer {
 public:
  WallTimer() = default;

  // Starts a run (a running timer restarts its current run, keeping what earlier runs added).
  void Start();
  // Ends the run: the time since its start joins the accumulated duration. No-op when stopped.
  void Stop();
  // Forgets the accumulated duration and starts a new run.
  void Restart();

  bool IsRunning() const { return start_.has_value(); }
  // The accumulated duration plus, while running, the time since the start.
  core::Duration GetDuration() const;

 private:
  std::optional<core::Time> start_;
  core::Duration accumulated_;
};

#endif  // UTIL_TIME_WALL_TIMER_H_
