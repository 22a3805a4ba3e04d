/*
 * Runs EncodeVornelApiProto over a table of times and compares both written fields, the status
 * and, for errors, the reported source location.
 */
#include "util/time/protoutil.h"

#include <cstdint>
#include <string>

#include "core/status/status.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "testing/test.h"

namespace {

TEST_CASE("EncodeVornelApiProto writes seconds rounded down and the nanoseconds past them") {
  struct Case {
    core::Time t;
    int64_t seconds;
    int32_t nanos;
    std::string error;  // empty for OK
  };
  // Rounding down shows below the epoch: -1.5 s is -2 s plus 500000000 ns. The range cases sit on
  // both sides of the limits: the last nanosecond of second 253402300799 passes and the next
  // second fails, while one nanosecond before -62135596800 falls into second -62135596801 and
  // fails.
  const Case cases[] = {
      {core::UnixEpoch(), 0, 0, ""},
      {core::UnixEpoch() - core::Milliseconds(1500), -2, 500000000, ""},
      {core::FromUnixNanos(1234567890123456789), 1234567890, 123456789, ""},
      {core::FromUnixSeconds(-62135596800), -62135596800, 0, ""},
      {core::FromUnixSeconds(253402300799) + core::Nanoseconds(999999999), 253402300799,
       999999999, ""},
      {core::FromUnixSeconds(-62135596800) - core::Nanoseconds(1), -62135596801, 999999999,
       "seconds=-62135596801"},
      {core::FromUnixSeconds(253402300800), 253402300800, 0, "seconds=253402300800"},
      {core::InfiniteFuture(), INT64_MAX, 0, "seconds=9223372036854775807"},
      {core::InfinitePast(), INT64_MIN, 0, "seconds=-9223372036854775808"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.seconds);
    msg::Timestamp ts;
    // A stale value, so that a case expecting nanos 0 fails if the field is not written.
    ts.set_nanos(7);
    const core::Status status = util_time::EncodeVornelApiProto(c.t, &ts);
    EXPECT_EQ(ts.seconds(), c.seconds);
    EXPECT_EQ(ts.nanos(), c.nanos);
    if (c.error.empty()) {
      EXPECT(status.ok());
    } else {
      EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.error);
      // The lines below index element 0, so an empty list must end the test here.
      REQUIRE_EQ(status.GetSourceLocations().size(), 1u);
      EXPECT_EQ(std::string(status.GetSourceLocations()[0].file_name()),
                "util/time/protoutil.cc");
      EXPECT_EQ(status.GetSourceLocations()[0].line(), 39u);
    }
  }
}

}  // namespace
