#include "core/time/internal/time_zone_libc.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace core {
namespace time_internal {
namespace tzdb {

namespace {

using detail::civil_second;

constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min();

civil_result UniqueAt(int64_t t) { return {civil_result::UNIQUE, t, t, t}; }

// The civil seconds of the ends of the time line in UTC.
const civil_second& UtcUpper() {
  static const civil_second upper = civil_second() + kMaxSeconds;
  return upper;
}
const civil_second& UtcLower() {
  static const civil_second lower = civil_second() + kMinSeconds;
  return lower;
}

bool SameFields(const tm& a, const tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// mktime with the given daylight flag; false when it fails (-1 that is not really 1969-12-31
// 23:59:59 local time). Sets *t and *offset on success.
bool MakeTimeProbe(const civil_second& cs, int isdst, time_t* t, long* offset) {
  tm want = {};
  want.tm_year = static_cast<int>(cs.year() - 1900);
  want.tm_mon = cs.month() - 1;
  want.tm_mday = cs.day();
  want.tm_hour = cs.hour();
  want.tm_min = cs.minute();
  want.tm_sec = cs.second();
  want.tm_isdst = isdst;
  tm probe = want;
  *t = mktime(&probe);
  if (*t == -1) {
    tm check;
    const time_t minus_one = -1;
    if (localtime_r(&minus_one, &check) == nullptr || !SameFields(check, want)) return false;
  }
  *offset = probe.tm_gmtoff;
  return true;
}

// Whether local time at t is cs.
bool ConvertsBackTo(time_t t, const civil_second& cs) {
  tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  return civil_second(tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec) == cs;
}

// The local offset at t, or false when the C library cannot convert t.
bool LocalOffset(time_t t, long* offset) {
  tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

// The least time in (lo, hi] whose local offset is `offset`.
time_t FindTransition(time_t lo, time_t hi, long offset) {
  const time_t t1 = hi;
  while (lo + 1 < hi) {
    const time_t mid = lo + (hi - lo) / 2;
    long mid_offset;
    if (!LocalOffset(mid, &mid_offset)) {
      // No bisection over times the C library refuses: take the first convertible time with the
      // new offset.
      for (time_t t = lo + 1; t < t1; ++t) {
        long o;
        if (LocalOffset(t, &o) && o == offset) return t;
      }
      return t1;
    }
    if (mid_offset == offset) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

}  // namespace

absolute_result TimeZoneLibC::BreakTime(seconds_t t) const {
  absolute_result al;
  al.offset = 0;
  al.is_dst = false;
  al.abbr = "-00";
  const time_t tt = t;
  tm tm;
  if ((local_ ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) {
    al.cs = t < 0 ? civil_second::min() : civil_second::max();
    return al;
  }
  al.cs = civil_second(tm.tm_year + int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  al.offset = static_cast<int32_t>(tm.tm_gmtoff);
  al.abbr = local_ ? tm.tm_zone : "UTC";
  al.is_dst = tm.tm_isdst > 0;
  return al;
}

civil_result TimeZoneLibC::MakeTime(const civil_second& cs) const {
  if (!local_) {
    if (cs < UtcLower()) return UniqueAt(kMinSeconds);
    if (cs > UtcUpper()) return UniqueAt(kMaxSeconds);
    return UniqueAt(cs - civil_second());
  }
  if (cs.year() < std::numeric_limits<int>::min() + int64_t{1900}) return UniqueAt(kMinSeconds);
  if (cs.year() - 1900 > std::numeric_limits<int>::max()) return UniqueAt(kMaxSeconds);

  time_t t0;
  time_t t1;
  long o0;
  long o1;
  if (!MakeTimeProbe(cs, 0, &t0, &o0) || !MakeTimeProbe(cs, 1, &t1, &o1)) {
    return UniqueAt(cs < civil_second() ? kMinSeconds : kMaxSeconds);
  }
  if (t0 == t1) return UniqueAt(t0);
  if (o0 == o1) {
    // No offset change lies between the probes: the one made with the wrong daylight flag was
    // shifted by the C library (an hour off), and only the other converts back to cs.
    return UniqueAt(ConvertsBackTo(t0, cs) ? t0 : t1);
  }
  if (t1 < t0) {
    std::swap(t0, t1);
    std::swap(o0, o1);
  }
  const time_t trans = FindTransition(t0, t1, o1);
  if (o0 < o1) return {civil_result::SKIPPED, t1, trans, t0};
  return {civil_result::REPEATED, t0, trans, t1};
}

bool TimeZoneLibC::NextTransition(seconds_t, civil_transition*) const { return false; }
bool TimeZoneLibC::PrevTransition(seconds_t, civil_transition*) const { return false; }

}  // namespace tzdb
}  // namespace time_internal
}  // namespace core
