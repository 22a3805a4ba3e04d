/*
 * Breaks a Time down in a zone and formats it. Both paths answer the infinities first with fixed
 * results, then split the time since the Unix epoch into whole seconds for the zone code and a
 * tick remainder for the fraction.
 */
#include "core/time/time_zone.h"

#include "core/time/internal/time_zone_format.h"

namespace core {

namespace {

// Femtoseconds per quarter-nanosecond tick.
constexpr int64_t kFemtosecondsPerTick = 250'000;

}  // namespace

TimeZone::CivilInfo TimeZone::At(Time t) const {
  if (t == InfiniteFuture()) {
    return {CivilSecond::max(), InfiniteDuration(), 0, false, "-00"};
  }
  if (t == InfinitePast()) {
    return {CivilSecond::min(), -InfiniteDuration(), 0, false, "-00"};
  }
  const Duration d = time_internal::ToUnixDuration(t);
  const time_internal::tzdb::absolute_result al = tz_.lookup(time_internal::GetRepHi(d));
  // The remainder counts up from the floored second: 1 ns before the epoch is second -1 with
  // 3,999,999,996 ticks, or 999,999,999 ns.
  return {al.cs, time_internal::MakeDuration(0, time_internal::GetRepLo(d)), al.offset, al.is_dst,
          al.abbr};
}

std::string FormatTime(std::string_view format, Time t, TimeZone tz) {
  if (t == InfiniteFuture()) return "infinite-future";
  if (t == InfinitePast()) return "infinite-past";
  const Duration d = time_internal::ToUnixDuration(t);
  return time_internal::tzdb::detail::format(
      format, time_internal::GetRepHi(d),
      int64_t{time_internal::GetRepLo(d)} * kFemtosecondsPerTick, tz.handle());
}

}  // namespace core
