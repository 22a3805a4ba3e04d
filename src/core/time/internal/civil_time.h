// Civil times: year, month, day, hour, minute and second in the proleptic Gregorian calendar,
// with no time zone and no leap seconds.
//
// civil_time<second_tag> (civil_second) has all six fields significant; civil_time<day_tag>
// (civil_day) has its time fields zero. Every construction normalises: out-of-range fields carry
// into the larger ones (month 13 of 2019 is January 2020, second -1 is 23:59:59 of the day
// before), exactly and without 64-bit overflow for any year that stays within the int64 range.
// Normalised values with a day of 28 or less take no work at all. Arithmetic saturates at the
// ends of the year range: a result beyond them is the largest or the smallest civil time, and a
// difference too large for 64 bits is the largest or the smallest int64. Plain values; everything
// here is thread-compatible and allocation-free.
#ifndef CORE_TIME_INTERNAL_CIVIL_TIME_H_
#define CORE_TIME_INTERNAL_CIVIL_TIME_H_

#include <cstdint>
#include <limits>

namespace core {
namespace time_internal {
namespace tzdb {
namespace detail {

using year_t = int64_t;
using diff_t = int64_t;

// Normalised civil fields: month 1-12, day 1 to the month's length, hour 0-23, minute and
// second 0-59.
struct fields {
  constexpr fields(year_t year, diff_t month, diff_t day, diff_t hour, diff_t minute,
                   diff_t second)
      : y(year),
        m(static_cast<int8_t>(month)),
        d(static_cast<int8_t>(day)),
        hh(static_cast<int8_t>(hour)),
        mm(static_cast<int8_t>(minute)),
        ss(static_cast<int8_t>(second)) {}
  year_t y;
  int8_t m;
  int8_t d;
  int8_t hh;
  int8_t mm;
  int8_t ss;
};

struct second_tag {};
struct day_tag {};

namespace impl {

constexpr int kDaysPer400Years = 146'097;

// The ends of the range, where results beyond it saturate.
constexpr fields max_fields() {
  return fields(std::numeric_limits<year_t>::max(), 12, 31, 23, 59, 59);
}
constexpr fields min_fields() {
  return fields(std::numeric_limits<year_t>::min(), 1, 1, 0, 0, 0);
}
// Adds years to *y; false when the sum leaves the int64 range.
constexpr bool add_years(year_t* y, year_t years) { return !__builtin_add_overflow(*y, years, y); }
constexpr fields saturated(year_t years) { return years > 0 ? max_fields() : min_fields(); }
constexpr diff_t saturated_difference(bool positive) {
  return positive ? std::numeric_limits<diff_t>::max() : std::numeric_limits<diff_t>::min();
}

// Leap-year rules depend only on the year modulo 400, which also keeps y + 1 from overflowing.
constexpr int year_mod_400(year_t y) {
  const int r = static_cast<int>(y % 400);
  return r < 0 ? r + 400 : r;
}
constexpr bool is_leap_mod_400(int r) { return r % 4 == 0 && (r % 100 != 0 || r == 0); }
constexpr bool is_leap_year(year_t y) { return is_leap_mod_400(year_mod_400(y)); }

// The year, modulo 400, in which the 12 months counted from month m of year y mostly fall.
constexpr int year_index(year_t y, diff_t m) {
  return (year_mod_400(y) + (m > 2 ? 1 : 0)) % 400;
}
constexpr int days_per_century(int yi) { return 36'524 + (yi == 0 || yi > 300 ? 1 : 0); }
constexpr int days_per_4years(int yi) {
  return 1'460 + (yi == 0 || yi > 300 || (yi - 1) % 100 < 96 ? 1 : 0);
}
// Days in the 12 months starting at month m of year y.
constexpr int days_per_year(year_t y, diff_t m) {
  return is_leap_mod_400(year_index(y, m)) ? 366 : 365;
}
constexpr int days_per_month(year_t y, diff_t m) {
  constexpr int kDaysPerMonth[1 + 12] = {-1, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDaysPerMonth[m] + (m == 2 && is_leap_year(y) ? 1 : 0);
}

// Normalises a date with month 1-12, any day d and `cd` further days.
constexpr fields n_day(year_t y, diff_t m, diff_t d, diff_t cd, diff_t hh, diff_t mm, diff_t ss) {
  year_t ey = y % 400;
  const year_t oey = ey;
  ey += (cd / kDaysPer400Years) * 400;
  cd %= kDaysPer400Years;
  if (cd < 0) {
    ey -= 400;
    cd += kDaysPer400Years;
  }
  ey += (d / kDaysPer400Years) * 400;
  d = d % kDaysPer400Years + cd;
  if (d > 0) {
    if (d > kDaysPer400Years) {
      ey += 400;
      d -= kDaysPer400Years;
    }
  } else if (d > -365) {
    // The common step back into the previous year.
    ey -= 1;
    d += days_per_year(ey, m);
  } else {
    ey -= 400;
    d += kDaysPer400Years;
  }
  if (d > 365) {
    int yi = year_index(ey, m);
    for (int n = days_per_century(yi); d > n; n = days_per_century(yi)) {
      d -= n;
      ey += 100;
      yi = (yi + 100) % 400;
    }
    for (int n = days_per_4years(yi); d > n; n = days_per_4years(yi)) {
      d -= n;
      ey += 4;
      yi = (yi + 4) % 400;
    }
    for (int n = days_per_year(ey, m); d > n; n = days_per_year(ey, m)) {
      d -= n;
      ++ey;
    }
  }
  if (d > 28) {
    for (int n = days_per_month(ey, m); d > n; n = days_per_month(ey, m)) {
      d -= n;
      if (++m > 12) {
        ++ey;
        m = 1;
      }
    }
  }
  if (!add_years(&y, ey - oey)) return saturated(ey - oey);
  return fields(y, m, d, hh, mm, ss);
}

// Floor division of v by `unit`, leaving the remainder in [0, unit).
constexpr diff_t floor_carry(diff_t* v, diff_t unit) {
  diff_t carry = *v / unit;
  *v %= unit;
  if (*v < 0) {
    *v += unit;
    --carry;
  }
  return carry;
}

// Normalises all six fields.
constexpr fields n_sec(year_t y, diff_t m, diff_t d, diff_t hh, diff_t mm, diff_t ss) {
  if (0 <= ss && ss < 60 && 0 <= mm && mm < 60 && 0 <= hh && hh < 24 && 1 <= m && m <= 12 &&
      1 <= d && d <= 28) {
    return fields(y, m, d, hh, mm, ss);
  }
  // Each carry is split before it is added, so that no sum overflows.
  diff_t minute_carry = floor_carry(&ss, 60);
  diff_t hour_carry = floor_carry(&mm, 60) + floor_carry(&minute_carry, 60);
  mm += minute_carry;
  hour_carry += floor_carry(&mm, 60);
  diff_t day_carry = floor_carry(&hh, 24) + floor_carry(&hour_carry, 24);
  hh += hour_carry;
  day_carry += floor_carry(&hh, 24);
  if (m != 12) {
    year_t year_carry = m / 12;
    m %= 12;
    if (m <= 0) {
      year_carry -= 1;
      m += 12;
    }
    if (!add_years(&y, year_carry)) return saturated(year_carry);
  }
  return n_day(y, m, d, day_carry, hh, mm, ss);
}

// Days from 0000-03-01 to y-m-d, for |y| < 400.
constexpr diff_t ymd_ord(year_t y, diff_t m, diff_t d) {
  const diff_t eyear = m <= 2 ? y - 1 : y;
  const diff_t era = (eyear >= 0 ? eyear : eyear - 399) / 400;
  const diff_t yoe = eyear - era * 400;
  const diff_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const diff_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPer400Years + doe;
}

// Exact days from y2-m2-d2 to y1-m1-d1, without overflow for extreme years.
constexpr diff_t day_difference(year_t y1, diff_t m1, diff_t d1, year_t y2, diff_t m2,
                                diff_t d2) {
  const year_t r1 = y1 % 400;
  const year_t r2 = y2 % 400;
  year_t c4_diff = 0;
  if (__builtin_sub_overflow(y1 - r1, y2 - r2, &c4_diff)) return saturated_difference(y1 > y2);
  diff_t delta = ymd_ord(r1, m1, d1) - ymd_ord(r2, m2, d2);
  if (c4_diff > 0 && delta < 0) {
    delta += 2 * kDaysPer400Years;
    c4_diff -= 2 * 400;
  } else if (c4_diff < 0 && delta > 0) {
    delta -= 2 * kDaysPer400Years;
    c4_diff += 2 * 400;
  }
  diff_t days = 0;
  if (__builtin_mul_overflow(c4_diff / 400, diff_t{kDaysPer400Years}, &days) ||
      __builtin_add_overflow(days, delta, &days)) {
    return saturated_difference(c4_diff > 0);
  }
  return days;
}

constexpr fields align(second_tag, fields f) { return f; }
constexpr fields align(day_tag, fields f) { return fields(f.y, f.m, f.d, 0, 0, 0); }

// Days from 1970-01-01 to y-m-d, and back; exact for any |y| below 2^40.
constexpr diff_t days_from_civil(year_t y, diff_t m, diff_t d) {
  y -= m <= 2 ? 1 : 0;
  const year_t era = (y >= 0 ? y : y - 399) / 400;
  const diff_t yoe = y - era * 400;
  const diff_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const diff_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPer400Years + doe - 719'468;
}
constexpr fields civil_from_days(diff_t z, diff_t hh, diff_t mm, diff_t ss) {
  z += 719'468;
  const diff_t era = (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const diff_t doe = z - era * kDaysPer400Years;
  const diff_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / (kDaysPer400Years - 1)) / 365;
  const diff_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const diff_t mp = (5 * doy + 2) / 153;
  const diff_t d = doy - (153 * mp + 2) / 5 + 1;
  const diff_t m = mp < 10 ? mp + 3 : mp - 9;
  return fields(yoe + era * 400 + (m <= 2 ? 1 : 0), m, d, hh, mm, ss);
}

// Within these bounds a step of seconds is done in closed form, with no 64-bit overflow; beyond
// them it goes through the field-by-field normalisation.
constexpr year_t kDirectStepYears = year_t{1} << 40;
constexpr diff_t kDirectStepSeconds = diff_t{1} << 62;

constexpr fields step(second_tag, fields f, diff_t n) {
  if (-kDirectStepYears < f.y && f.y < kDirectStepYears && -kDirectStepSeconds < n &&
      n < kDirectStepSeconds) {
    diff_t s = f.hh * 3'600 + f.mm * 60 + f.ss + n;
    const diff_t days = floor_carry(&s, 86'400);
    if (1 <= f.d + days && f.d + days <= 28) {
      // Within the month: nearby times, as from a recent transition, need no calendar.
      return fields(f.y, f.m, f.d + days, s / 3'600, s / 60 % 60, s % 60);
    }
    return civil_from_days(days_from_civil(f.y, f.m, f.d) + days, s / 3'600, s / 60 % 60, s % 60);
  }
  return n_sec(f.y, f.m, f.d, f.hh, f.mm + n / 60, f.ss + n % 60);
}
// Aligned again: a saturated result carries the time of day of the largest civil second.
constexpr fields step(day_tag, fields f, diff_t n) {
  return align(day_tag{}, n_day(f.y, f.m, f.d, n, 0, 0, 0));
}

constexpr diff_t difference(day_tag, fields f1, fields f2) {
  return day_difference(f1.y, f1.m, f1.d, f2.y, f2.m, f2.d);
}
constexpr diff_t difference(second_tag, fields f1, fields f2) {
  const diff_t days = difference(day_tag{}, f1, f2);
  diff_t n = 0;
  if (__builtin_mul_overflow(days, 24, &n) || __builtin_add_overflow(n, f1.hh - f2.hh, &n) ||
      __builtin_mul_overflow(n, 60, &n) || __builtin_add_overflow(n, f1.mm - f2.mm, &n) ||
      __builtin_mul_overflow(n, 60, &n) || __builtin_add_overflow(n, f1.ss - f2.ss, &n)) {
    return saturated_difference(days > 0);
  }
  return n;
}

}  // namespace impl

template <typename T>
class civil_time {
 public:
  explicit constexpr civil_time(year_t y, diff_t m = 1, diff_t d = 1, diff_t hh = 0,
                                diff_t mm = 0, diff_t ss = 0)
      : f_(impl::align(T{}, impl::n_sec(y, m, d, hh, mm, ss))) {}
  // 1970-01-01 00:00:00.
  constexpr civil_time() : f_(1970, 1, 1, 0, 0, 0) {}
  // Conversion between precisions: a civil day drops the time of day.
  template <typename U>
  explicit constexpr civil_time(civil_time<U> ct) : f_(impl::align(T{}, ct.f_)) {}

  static constexpr civil_time max() {
    return civil_time(fields(std::numeric_limits<year_t>::max(), 12, 31, 23, 59, 59));
  }
  static constexpr civil_time min() {
    return civil_time(fields(std::numeric_limits<year_t>::min(), 1, 1, 0, 0, 0));
  }

  constexpr year_t year() const { return f_.y; }
  constexpr int month() const { return f_.m; }
  constexpr int day() const { return f_.d; }
  constexpr int hour() const { return f_.hh; }
  constexpr int minute() const { return f_.mm; }
  constexpr int second() const { return f_.ss; }

  // Adds or subtracts n units of the precision (seconds or days).
  constexpr civil_time& operator+=(diff_t n) {
    f_ = impl::step(T{}, f_, n);
    return *this;
  }
  constexpr civil_time& operator-=(diff_t n) {
    if (n != std::numeric_limits<diff_t>::min()) {
      f_ = impl::step(T{}, f_, -n);
    } else {
      f_ = impl::step(T{}, impl::step(T{}, f_, std::numeric_limits<diff_t>::max()), 1);
    }
    return *this;
  }
  constexpr civil_time& operator++() { return *this += 1; }
  constexpr civil_time& operator--() { return *this -= 1; }

  friend constexpr civil_time operator+(civil_time a, diff_t n) { return a += n; }
  friend constexpr civil_time operator+(diff_t n, civil_time a) { return a += n; }
  friend constexpr civil_time operator-(civil_time a, diff_t n) { return a -= n; }
  // Units of the precision from b to a.
  friend constexpr diff_t operator-(civil_time a, civil_time b) {
    return impl::difference(T{}, a.f_, b.f_);
  }

  friend constexpr bool operator<(civil_time a, civil_time b) {
    if (a.f_.y != b.f_.y) return a.f_.y < b.f_.y;
    if (a.f_.m != b.f_.m) return a.f_.m < b.f_.m;
    if (a.f_.d != b.f_.d) return a.f_.d < b.f_.d;
    if (a.f_.hh != b.f_.hh) return a.f_.hh < b.f_.hh;
    if (a.f_.mm != b.f_.mm) return a.f_.mm < b.f_.mm;
    return a.f_.ss < b.f_.ss;
  }
  friend constexpr bool operator>(civil_time a, civil_time b) { return b < a; }
  friend constexpr bool operator<=(civil_time a, civil_time b) { return !(b < a); }
  friend constexpr bool operator>=(civil_time a, civil_time b) { return !(a < b); }
  friend constexpr bool operator==(civil_time a, civil_time b) {
    return a.f_.y == b.f_.y && a.f_.m == b.f_.m && a.f_.d == b.f_.d && a.f_.hh == b.f_.hh &&
           a.f_.mm == b.f_.mm && a.f_.ss == b.f_.ss;
  }
  friend constexpr bool operator!=(civil_time a, civil_time b) { return !(a == b); }

 private:
  template <typename U>
  friend class civil_time;
  explicit constexpr civil_time(fields f) : f_(impl::align(T{}, f)) {}

  fields f_;
};

using civil_second = civil_time<second_tag>;
using civil_day = civil_time<day_tag>;

enum class weekday { monday, tuesday, wednesday, thursday, friday, saturday, sunday };

constexpr weekday get_weekday(civil_second cs) {
  constexpr weekday kWeekdayByMonthOffset[] = {
      weekday::monday,    weekday::tuesday,  weekday::wednesday, weekday::thursday,
      weekday::friday,    weekday::saturday, weekday::sunday,    weekday::monday,
      weekday::tuesday,   weekday::wednesday, weekday::thursday, weekday::friday,
      weekday::saturday};
  constexpr int kWeekdayOffsets[1 + 12] = {-1, 0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  year_t wd = 2400 + (cs.year() % 400) - (cs.month() < 3 ? 1 : 0);
  wd += wd / 4 - wd / 100 + wd / 400;
  wd += kWeekdayOffsets[cs.month()] + cs.day();
  return kWeekdayByMonthOffset[wd % 7 + 6];
}

// The latest day strictly before cd that falls on wd (1 to 7 days earlier).
constexpr civil_day prev_weekday(civil_day cd, weekday wd) {
  int back = (static_cast<int>(get_weekday(civil_second(cd))) - static_cast<int>(wd) + 7) % 7;
  return cd - (back == 0 ? 7 : back);
}

// Day of the year, 1-366.
constexpr int get_yearday(civil_second cs) {
  constexpr int kMonthOffsets[1 + 12] = {-1, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int feb29 = cs.month() > 2 && impl::is_leap_year(cs.year()) ? 1 : 0;
  return kMonthOffsets[cs.month()] + feb29 + cs.day();
}

}  // namespace detail
}  // namespace tzdb
}  // namespace time_internal
}  // namespace core

#endif  // CORE_TIME_INTERNAL_CIVIL_TIME_H_
