// util::Clock: the time source that timed code takes so that tests can substitute their own.
//
// RealClock() is the process's real-time clock: stateless, thread-safe, created once and never
// destroyed (destroying it is fatal).
#ifndef UTIL_TIME_CLOCK_H_
#define UTIL_TIME_CLOCK_H_

#include "core/synchronization/condition.h"
#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"

namespace util {

class Clock {
 public:
  virtual ~Clock() = default;

  // The process's real-time clock.
  static Clock* RealClock();

  virtual core::Time TimeNow() = 0;
  virtual void Sleep(core::Duration d) = 0;
  // Returns at once when `deadline` has passed.
  virtual void SleepUntil(core::Time deadline) = 0;
  // With `mu` held, waits until `cond` holds or `deadline` passes; whether `cond` holds.
  virtual bool AwaitWithDeadline(core::Mutex* mu, const core::Condition& cond,
                                 core::Time deadline) = 0;
};

}  // namespace util

#endif  // UTIL_TIME_CLOCK_H_
