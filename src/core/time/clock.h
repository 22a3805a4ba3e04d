// The process-wide wall clock.
//
// core::Now() reads the time-stamp counter and interpolates on a line fitted to the kernel's
// real-time clock; after calibration (a second kernel sample at least 500 ms after the first) the
// common call makes no system call and takes no lock. Thread-safe; does not allocate; usable
// before main. A failing kernel clock is fatal.
#ifndef CORE_TIME_CLOCK_H_
#define CORE_TIME_CLOCK_H_

#include <cstdint>

#include "core/time/time.h"

namespace core {

// Nanoseconds since the Unix epoch.
int64_t GetCurrentTimeNanos();

// The current time.
Time Now();

}  // namespace core

#endif  // CORE_TIME_CLOCK_H_
