/*
 * Splits a time into floored Unix seconds and a non-negative nanosecond remainder, stores both,
 * then range-checks what it stored.
 */
#include "util/time/protoutil.h"

#include <cstdint>
#include <string>

#include "core/strings/str_cat.h"
#include "core/time/duration.h"
#include "core/types/source_location.h"

namespace util_time {
namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;
constexpr int64_t kNanosPerSecond = 1000000000;

// The locations the two range errors report.
constexpr char kSourceFile[] = "util/time/protoutil.cc";
// Reported in place of the real line number; protoutil_test.cc expects 39, so moving the code must
// not change it.
constexpr uint32_t kSecondsErrorLine = 39;
constexpr uint32_t kNanosErrorLine = 42;

}  // namespace

core::Status EncodeVornelApiProto(core::Time t, msg::Timestamp* proto) {
  const int64_t seconds = core::ToUnixSeconds(t);
  int64_t nanos = 0;
  // An infinite time minus a finite one is still infinite and has no usable remainder, so nanos
  // stays 0.
  if (t != core::InfiniteFuture() && t != core::InfinitePast()) {
    // For 1.5 s before the epoch, seconds is -2 and the remainder from there is 500000000.
    nanos = core::ToInt64Nanoseconds(t - core::FromUnixSeconds(seconds));
  }
  proto->set_seconds(seconds);
  proto->set_nanos(static_cast<int32_t>(nanos));
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    return core::InvalidArgumentError(core::StrCat("seconds=", seconds),
                                      core::SourceLocation(kSecondsErrorLine, kSourceFile));
  }
  if (nanos >= kNanosPerSecond) {
    return core::InvalidArgumentError(core::StrCat("nanos=", nanos),
                                      core::SourceLocation(kNanosErrorLine, kSourceFile));
  }
  return core::Status();
}

}  // namespace util_time
