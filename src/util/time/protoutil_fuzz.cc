// Fuzz target: EncodeVornelApiProto on any time, finite ones down to the quarter nanosecond and
// at both ends of the seconds range, and the two infinities, against the header's rules: the
// seconds rounded down, the whole nanoseconds past them, both written even on error; an error
// exactly when the seconds lie outside years 1 to 9999, "seconds=<value>".
//
// Input: eight bytes (zero-padded) that are the whole seconds of the time, four that are its
// quarter nanoseconds past them (modulo one second; the values a second's worth of quarters cannot
// hold pick the infinite future and past).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "core/log/check.h"
#include "core/status/status.h"
#include "core/time/duration.h"
#include "core/time/time.h"
#include "msg/timestamp.h"
#include "util/time/protoutil.h"

namespace {

constexpr int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
constexpr uint32_t kQuartersPerSecond = 4'000'000'000u;
constexpr uint32_t kQuartersPerNano = 4;
constexpr int64_t kStaleSeconds = 17;
constexpr int32_t kStaleNanos = 7;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t seconds = 0;
  uint32_t quarters = 0;
  memcpy(&seconds, data, std::min(size, sizeof(seconds)));
  if (size > sizeof(seconds)) {
    memcpy(&quarters, data + sizeof(seconds), std::min(size - sizeof(seconds), sizeof(quarters)));
  }

  core::Time t;
  int64_t expected_seconds = seconds;
  int32_t expected_nanos = 0;
  if (quarters >= kQuartersPerSecond) {
    const bool future = (quarters & 1) != 0;
    t = future ? core::InfiniteFuture() : core::InfinitePast();
    expected_seconds =
        future ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  } else {
    t = core::time_internal::FromUnixDuration(core::time_internal::MakeDuration(seconds, quarters));
    expected_nanos = static_cast<int32_t>(quarters / kQuartersPerNano);
  }

  msg::Timestamp proto;
  proto.set_seconds(kStaleSeconds);
  proto.set_nanos(kStaleNanos);
  const core::Status status = util_time::EncodeVornelApiProto(t, &proto);
  CHECK_EQ(proto.seconds(), expected_seconds) << "seconds " << seconds << " quarters " << quarters;
  CHECK_EQ(proto.nanos(), expected_nanos) << "seconds " << seconds << " quarters " << quarters;
  if (expected_seconds >= kFirstSecond && expected_seconds <= kLastSecond) {
    CHECK(status.ok()) << "seconds " << seconds << " quarters " << quarters << ": " << status;
  } else {
    CHECK(status.code() == core::StatusCode::kInvalidArgument &&
          status.message() == "seconds=" + std::to_string(expected_seconds))
        << "seconds " << seconds << " quarters " << quarters << ": " << status;
  }
  return 0;
}
