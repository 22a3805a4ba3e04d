// Conversions between core::Time and seconds since the Unix epoch as a double. Pure functions.
#ifndef BASE_WALLTIME_H_
#define BASE_WALLTIME_H_

#include "core/time/time.h"

namespace base {

// The time `seconds` after the epoch, to the nearest representable time (quarter nanoseconds,
// ties away from zero). NaN gives an infinity by its sign bit; |seconds| >= 2^63 an infinity.
core::Time FromWallTime(double seconds);
// Seconds since the epoch; +inf and -inf for the infinite future and past.
double ToWallTime(core::Time t);

}  // namespace base

#endif  // BASE_WALLTIME_H_
