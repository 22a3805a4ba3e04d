/*
 * Checks the Time type's arithmetic and its conversions to and from Unix counts, timespec and
 * timeval. The two infinities absorb finite arithmetic, and a finite time that leaves the range
 * becomes one of them. The conversion tests walk tables of cases, each holding a time and its
 * expected results, chosen around the epoch, where rounding down differs from rounding to zero,
 * and at the limits of int64_t.
 */
#include "core/time/time.h"

#include <cstdint>
#include <limits>

#include "testing/test.h"

namespace core {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
const Duration kOneTick = time_internal::MakeDuration(0, 1);

TEST_CASE("Time arithmetic saturates at the infinite future and past") {
  EXPECT_EQ(InfiniteFuture() - InfinitePast(), InfiniteDuration());
  EXPECT_EQ(InfinitePast() + Hours(5), InfinitePast());
  EXPECT_EQ(FromUnixSeconds(kInt64Max) + Seconds(1), InfiniteFuture());
  EXPECT_EQ(FromUnixSeconds(5) - FromUnixSeconds(7), Seconds(-2));
  // Both int64_t extremes are still finite times, strictly inside the infinities.
  EXPECT_LT(InfinitePast(), FromUnixSeconds(kInt64Min));
  EXPECT_LT(FromUnixSeconds(kInt64Max), InfiniteFuture());
  EXPECT_EQ(FromUnixMillis(-1), UnixEpoch() - Milliseconds(1));
}

TEST_CASE("Unix counts round toward minus infinity") {
  struct Case {
    Time t;
    int64_t ns, us, ms, s;
  };
  const int64_t big = int64_t{1} << 40;
  // Each count is floored on its own: -1,500 ns is -1.5 us, so -2 us, but -1 ms and -1 s. At 2^40
  // seconds only the nanosecond count leaves int64_t and saturates; microseconds, about 1.1e18,
  // still fit.
  const Case cases[] = {
      {UnixEpoch() - kOneTick, -1, -1, -1, -1},
      {UnixEpoch() + kOneTick, 0, 0, 0, 0},
      {FromUnixNanos(-1'500), -1'500, -2, -1, -1},
      {FromUnixMillis(-1'500), -1'500'000'000, -1'500'000, -1'500, -2},
      {FromUnixMicros(2'500'001), 2'500'001'000, 2'500'001, 2'500, 2},
      {FromUnixSeconds(big), kInt64Max, big * 1'000'000, big * 1'000, big},
      {FromUnixSeconds(-big) - kOneTick, kInt64Min, -big * 1'000'000 - 1, -big * 1'000 - 1, -big - 1},
      {InfiniteFuture(), kInt64Max, kInt64Max, kInt64Max, kInt64Max},
      {InfinitePast(), kInt64Min, kInt64Min, kInt64Min, kInt64Min},
  };
  for (const Case& c : cases) {
    CAPTURE(c.s);
    EXPECT_EQ(ToUnixNanos(c.t), c.ns);
    EXPECT_EQ(ToUnixMicros(c.t), c.us);
    EXPECT_EQ(ToUnixMillis(c.t), c.ms);
    EXPECT_EQ(ToUnixSeconds(c.t), c.s);
    EXPECT_EQ(ToTimeT(c.t), c.s);
  }
}

TEST_CASE("Time timespec and timeval conversions") {
  struct Case {
    Time t;
    time_t sec;
    long nsec;
  };
  // The first case is 1.5 ns before the epoch, as two ticks are half a nanosecond. It floors to -2
  // ns, which is second -1 plus 999,999,998 ns.
  const Case cases[] = {
      {UnixEpoch() - Nanoseconds(1) - kOneTick * 2, -1, 999'999'998},
      {FromUnixMillis(-1'500), -2, 500'000'000},
      {FromUnixNanos(1'234'567'891), 1, 234'567'891},
      {InfiniteFuture(), std::numeric_limits<time_t>::max(), 999'999'999},
      {InfinitePast(), std::numeric_limits<time_t>::min(), 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.sec);
    const timespec ts = ToTimespec(c.t);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
    const timeval tv = ToTimeval(c.t);
    EXPECT_EQ(tv.tv_sec, c.sec);
    EXPECT_EQ(tv.tv_usec, c.nsec / 1'000);
  }
  EXPECT_EQ(TimeFromTimespec({3, 5}), FromUnixNanos(3'000'000'005));
  EXPECT_EQ(TimeFromTimespec({3, -5}), FromUnixNanos(2'999'999'995));
}

}  // namespace
}  // namespace core
