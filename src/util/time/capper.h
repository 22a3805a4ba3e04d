// Rate cappers: allow at most a given number of events per second.
//
// util::CapperInterface allows everything; util::Capper keeps a schedule of slots one interval
// (1 s / rate) apart. An event that comes less than interval + slack after its slot keeps the
// schedule; a later one restarts it from now. SleepUntilAllowed waits for the next slot on the
// clock, learning a bias that corrects for oversleeping. Thread-safe: a mutex guards the schedule
// and the bias and is never held while sleeping. The clock is not owned.
#ifndef UTIL_TIME_CAPPER_H_
#define UTIL_TIME_CAPPER_H_

#include <cstdint>

#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "util/time/clock.h"

namespace util {

class CapperInterface {
 public:
  virtual ~CapperInterface() = default;

  // Whether an event may happen now (and, when it may, takes its slot).
  virtual bool IsAllowed() { return true; }
  // Waits until an event may happen and takes its slot; false when none ever may.
  virtual bool SleepUntilAllowed() { return true; }
  virtual void set_clock(Clock* clock) { clock_ = clock; }

 protected:
  Clock* clock_ = Clock::RealClock();
};

class Capper : public CapperInterface {
 public:
  // `per_sec` must be above 0 (fatal otherwise).
  Capper(double per_sec, core::Duration slack);

  bool IsAllowed() override;
  bool SleepUntilAllowed() override;
  // Uses `clock` from now on; the schedule restarts at its current time.
  void set_clock(Clock* clock) override;

 private:
  enum Mode : int32_t { kAlwaysAllowed = -1, kNeverAllowed = 0, kRateLimited = 1 };

  // Takes the slot due at `now` (not before next_): keeps or restarts the schedule.
  void TakeSlotLocked(core::Time now);

  // Guarded by mu_: next_, sleep_bias_, first_.
  core::Time next_;
  const core::Duration interval_;
  const core::Duration slack_;
  core::Duration sleep_bias_;
  core::Mutex mu_;
  const int32_t mode_ = kRateLimited;
  bool first_ = true;
};

}  // namespace util

#endif  // UTIL_TIME_CAPPER_H_
