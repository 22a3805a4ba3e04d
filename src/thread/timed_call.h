// TimedCall: runs a callable at a wall-clock deadline on the process-wide timer thread
// "timedcall" (started on the first Set, never stopped).
//
// A TimedCall is a re-armable slot: Set arms it with a deadline and a callable and replaces any
// earlier arming; destroying it disarms it. Callables run one at a time in deadline order, without
// the timer mutex held. After Set or destruction returns on a thread other than the timer thread,
// no run of the old callable is in progress (unless the no-wait flag was given). A callable may
// re-arm or destroy its own TimedCall. Thread-safe.
#ifndef THREAD_TIMED_CALL_H_
#define THREAD_TIMED_CALL_H_

#include "thread/callable.h"

class TimedCall {
 public:
  TimedCall() = default;
  TimedCall(const TimedCall&) = delete;
  TimedCall& operator=(const TimedCall&) = delete;
  ~TimedCall();

  // Arms the call to run `callable` at `deadline` (wall seconds since the epoch; +inf never comes).
  // A deadline of 0 or less leaves it disarmed, holding the new callable. The old callable is
  // destroyed.
  void Set(double deadline, thread::Callable callable, bool no_wait = false);

  // Runs `callable` once at `deadline` (wall seconds, must be positive) with a TimedCall of its
  // own, which is destroyed after the run.
  static void RunAt(double deadline, thread::Callable callable);

  // Positive while armed; 0 while running; -1 after running; -2 when never armed or disarmed.
  double deadline() const;
  bool armed() const;

 private:
  friend struct TimedCallState;
  void Remove(bool no_wait);  // timer mutex held

  double deadline_ = -2;
  thread::Callable callable_;
  int heap_index_ = -1;
  bool armed_ = false;
};

// Called by watchdog constructors; nothing to adjust on this platform.
void InitMigrationWatchdogAdjust();

#endif  // THREAD_TIMED_CALL_H_
