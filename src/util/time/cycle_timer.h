// CycleTimerRoot: the process-wide rates of the cycle counter, in cycles of the halved
// time-stamp counter. Call Init() (idempotent, thread-safe) before reading the rates; they never
// change afterwards.
#ifndef UTIL_TIME_CYCLE_TIMER_H_
#define UTIL_TIME_CYCLE_TIMER_H_

class CycleTimerRoot {
 public:
  static void Init();

  static double cycles_per_second_;
  static double seconds_per_cycle_;
  static double cycles_per_ms_;
  static double ms_per_cycle_;
  static double cycles_per_usec_;
  static double usec_per_cycle_;

 private:
  static void ProtectedInit();
};

#endif  // UTIL_TIME_CYCLE_TIMER_H_
