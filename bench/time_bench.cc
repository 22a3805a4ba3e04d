// The wall clock against clock_gettime, and breaking down and formatting times against the C
// library's localtime_r and strftime, in the same zone.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/time/clock.h"
#include "core/time/internal/time_zone.h"
#include "core/time/time_zone.h"

namespace {

constexpr int kClockReads = 1 << 20;
constexpr int kTimes = 1 << 16;

int64_t RealtimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widens the seconds to 64 bits before multiplying, so that the product is computed in 64 bits
  // whatever the width of time_t.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main() {
  // Calibrate the clock before measuring it.
  core::GetCurrentTimeNanos();
  // The sleep puts at least 600 ms between the two reads, giving the clock two points that far
  // apart before the first timed call.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  core::GetCurrentTimeNanos();

  bench::Compare("Now", "clock_gettime", kClockReads,
                 [] {
                   int64_t sum = 0;
                   for (int i = 0; i < kClockReads; ++i) sum += core::GetCurrentTimeNanos();
                   return sum;
                 },
                 [] {
                   int64_t sum = 0;
                   for (int i = 0; i < kClockReads; ++i) sum += RealtimeNanos();
                   return sum;
                 });

  const char* const zone_name = "America/New_York";
  // localtime_r need not read TZ itself, so tzset has to run after setenv and before the first
  // conversion; otherwise the C library could work in another zone than `zone`.
  setenv("TZ", zone_name, 1);
  tzset();
  core::time_internal::tzdb::time_zone handle;
  core::time_internal::tzdb::time_zone::Impl::LoadTimeZone(zone_name, &handle);
  const core::TimeZone zone(handle);

  // Times spread over 1970-2037, in a scattered order.
  std::vector<int64_t> times(kTimes);
  // A xorshift generator with a fixed seed. The seed must not be zero: zero would stay zero and
  // every time would be equal.
  uint64_t x = 88172645463325252ULL;
  for (int64_t& t : times) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The remainder lies in 0..2,099,999,999, so it is never negative and still fits a signed
    // 32-bit time.
    t = static_cast<int64_t>(x % 2'100'000'000);
  }
  // Consecutive seconds, as a log stream produces them.
  std::vector<int64_t> seconds(kTimes);
  // 65536 seconds span about 18.2 hours in mid-November, so no daylight-saving change falls among
  // them.
  for (int i = 0; i < kTimes; ++i) seconds[i] = 1'700'000'000 + i;

  for (const auto& [what, input] : {std::pair{"scattered", &times}, std::pair{"consecutive", &seconds}}) {
    bench::Compare(std::string("break down, ") + what + " times", "localtime_r", kTimes,
                   [&] {
                     int64_t sum = 0;
                     for (int64_t t : *input) {
                       const core::TimeZone::CivilInfo ci = zone.At(core::FromUnixSeconds(t));
                       sum += ci.cs.hour() + ci.offset;
                     }
                     return sum;
                   },
                   [&] {
                     int64_t sum = 0;
                     for (int64_t t : *input) {
                       const time_t tt = t;
                       struct tm tm;
                       localtime_r(&tt, &tm);
                       // Uses the same two fields as the other side: 1,700,000,000 is 17:13:20 at
                       // -18000 seconds, which adds 17 - 18000 = -17983.
                       sum += tm.tm_hour + tm.tm_gmtoff;
                     }
                     return sum;
                   },
                   bench::Options{2, 11, input == &times ? 1.0 : 0.0});
  }

  const char* const format = "%Y-%m-%d %H:%M:%S %z";
  bench::Compare("format \"%Y-%m-%d %H:%M:%S %z\"", "localtime_r+strftime", kTimes,
                 [&] {
                   size_t sum = 0;
                   for (int64_t t : times) {
                     sum += core::FormatTime(format, core::FromUnixSeconds(t), zone).size();
                   }
                   return sum;
                 },
                 [&] {
                   size_t sum = 0;
                   char buf[64];
                   for (int64_t t : times) {
                     const time_t tt = t;
                     struct tm tm;
                     localtime_r(&tt, &tm);
                     // strftime fills buf before the string constructor reads it, and returns the
                     // length without the null, or 0 if the text did not fit. Here it is 25: 10
                     // for the date, 8 for the time, 5 for the offset and 2 spaces.
                     sum += std::string(buf, strftime(buf, sizeof(buf), format, &tm)).size();
                   }
                   return sum;
                 },
                 bench::Options{2, 11, 1.0});
  return 0;
}
