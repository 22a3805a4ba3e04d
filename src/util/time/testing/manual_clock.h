// util::ManualClock: a clock for tests whose time moves only when told to. Sleeping advances it
// by the duration slept (no real waiting); waiting for a condition that does not hold advances it
// to the deadline. Starts at the Unix epoch unless given a time. Thread-safe.
#ifndef UTIL_TIME_TESTING_MANUAL_CLOCK_H_
#define UTIL_TIME_TESTING_MANUAL_CLOCK_H_

#include "core/synchronization/condition.h"
#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "util/time/clock.h"

namespace util {

class ManualClock : public Clock {
 public:
  explicit ManualClock(core::Time start = core::UnixEpoch()) : now_(start) {}

  core::Time TimeNow() override {
    core::MutexLock lock(&mu_);
    return now_;
  }

  void Sleep(core::Duration d) override {
    if (d > core::ZeroDuration()) Advance(d);
  }

  void SleepUntil(core::Time deadline) override {
    core::MutexLock lock(&mu_);
    if (deadline > now_) now_ = deadline;
  }

  // The caller holds `mu`; nobody else can change the condition while the clock stands still, so
  // a condition that does not hold now only gets another look at the deadline.
  bool AwaitWithDeadline(core::Mutex* mu, const core::Condition& cond,
                         core::Time deadline) override {
    (void)mu;
    if (cond.Eval()) return true;
    SleepUntil(deadline);
    return cond.Eval();
  }

  void SetTime(core::Time t) {
    core::MutexLock lock(&mu_);
    now_ = t;
  }

  void Advance(core::Duration d) {
    core::MutexLock lock(&mu_);
    now_ += d;
  }

 private:
  core::Mutex mu_;
  core::Time now_;
};

}  // namespace util

#endif  // UTIL_TIME_TESTING_MANUAL_CLOCK_H_
