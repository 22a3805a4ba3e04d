// Stopwatch: elapsed time over a replaceable clock function and a start time. The clock is the
// monotonic clock (MonotonicClock), the calling thread's CPU clock (ThreadClock) or any function
// that fills a timespec, such as a test's. Elapsed microseconds and milliseconds are rounded to
// the nearest unit. Not synchronised: one thread uses a stopwatch at a time.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STOPWATCH_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STOPWATCH_H_

#include <time.h>

#include <cstdint>

namespace zuraradi::zuvo {

class Stopwatch {
 public:
  using ClockFn = void (*)(timespec* now);

  static void MonotonicClock(timespec* now);
  static void ThreadClock(timespec* now);

  // Starts at once on `clock`.
  explicit Stopwatch(ClockFn clock = MonotonicClock) : clock_(clock) { Restart(); }

  // Takes the clock's present time as the new start.
  void Restart() { clock_(&start_); }

  // (now - start) in nanoseconds.
  int64_t GetElapsedNanos() const;
  int64_t GetElapsedMicros() const { return (GetElapsedNanos() + 500) / 1000; }
  int64_t GetElapsedMillis() const { return (GetElapsedNanos() + 500000) / 1000000; }

 private:
  ClockFn clock_;
  timespec start_{};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STOPWATCH_H_
