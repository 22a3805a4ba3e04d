/*
 * Reads the system's monotonic and thread CPU clocks, and measures elapsed time by reading a
 * stopwatch's clock again and subtracting its start.
 */
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

namespace zuraradi::zuvo {

namespace {
constexpr int64_t kStopwatchNanosPerSecond = 1000000000;
}  // namespace

void Stopwatch::MonotonicClock(timespec* now) { clock_gettime(CLOCK_MONOTONIC, now); }

void Stopwatch::ThreadClock(timespec* now) { clock_gettime(CLOCK_THREAD_CPUTIME_ID, now); }

int64_t Stopwatch::GetElapsedNanos() const {
  timespec now;
  clock_(&now);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s is 1 s less 800'000'000 ns, or
  // 200'000'000.
  return (static_cast<int64_t>(now.tv_sec) - start_.tv_sec) * kStopwatchNanosPerSecond +
         (static_cast<int64_t>(now.tv_nsec) - start_.tv_nsec);
}

}  // namespace zuraradi::zuvo
