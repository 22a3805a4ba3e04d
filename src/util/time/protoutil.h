// Conversion of core::Time into the Timestamp message, with the range check of its fields.
// Thread-safe; allocates only for an error message.
#ifndef UTIL_TIME_PROTOUTIL_H_
#define UTIL_TIME_PROTOUTIL_H_

#include "core/status/status.h"
#include "core/time/time.h"
#include "msg/timestamp.h"

namespace util_time {

// Writes `t` as whole Unix seconds (rounded down) and the nanoseconds past them, then checks the
// seconds against years 1 to 9999 UTC ("seconds=<value>") and the nanoseconds against one second
// ("nanos=<value>"), both as invalid-argument errors. The fields are written even on error; the
// infinite future and past write the largest and smallest seconds with nanos 0.
core::Status EncodeVornelApiProto(core::Time t, msg::Timestamp* proto);

}  // namespace util_time

#endif  // UTIL_TIME_PROTOUTIL_H_
