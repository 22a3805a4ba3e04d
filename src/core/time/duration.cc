/*
 * Implements saturating arithmetic, division, unit conversion and text handling for signed time
 * spans held as whole seconds plus quarter-nanosecond ticks. Addition and subtraction work on the
 * two words directly; integer scaling and the general division take 128-bit tick magnitudes with a
 * separate sign and convert back through one saturating routine. Division with remainder also
 * serves the sub-second counts and the formatter, which peels off hours, then minutes. Infinities
 * are handled before any tick arithmetic, because their tick word is a marker and not a count.
 */
#include "core/time/duration.h"

#include <cmath>
#include <cstring>

#include "core/numeric/int128.h"

namespace core {

namespace {

using time_internal::GetRepHi;
using time_internal::GetRepLo;
using time_internal::IsInfiniteDuration;
using time_internal::kTicksPerSecond;
using time_internal::MakeDuration;

constexpr int64_t kint64max = std::numeric_limits<int64_t>::max();
constexpr int64_t kint64min = std::numeric_limits<int64_t>::min();
// 4,000,000,000 fits below 2^32, so carries and borrows of the tick word can stay in unsigned
// 32-bit arithmetic.
constexpr uint32_t kTicksPerSecond32 = static_cast<uint32_t>(kTicksPerSecond);

constexpr Duration MinusInfinity() { return MakeDuration(kint64min, time_internal::kInfiniteTicks); }

// High 64 bits of 2^63 seconds counted in ticks: a tick count at or above it has no finite form.
constexpr uint64_t kMaxTicksHigh64 = 2'000'000'000;

// Holds for infinities too, since their seconds word carries the sign. Zero counts as
// non-negative.
bool IsNegative(Duration d) { return GetRepHi(d) < 0; }

// The magnitude of a finite duration in ticks.
uint128 MagnitudeTicks(Duration d) {
  // The caller must rule out infinities and keep the sign itself. For -1 ns, stored as (-1,
  // 3,999,999,996), the last return gives 0 * 4,000,000,000 + 4 = 4 ticks.
  const int64_t hi = GetRepHi(d);
  const uint32_t lo = GetRepLo(d);
  if (hi >= 0) return static_cast<uint128>(hi) * kTicksPerSecond + lo;
  // -hi - 1 never overflows, also for the smallest seconds word.
  return static_cast<uint128>(-(hi + 1)) * kTicksPerSecond + (kTicksPerSecond - lo);
}

// Negates in unsigned arithmetic, so the smallest int64 gives 2^63 where a signed negation would
// overflow.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// A tick magnitude and a sign back to a duration, saturating.
Duration FromMagnitudeTicks(uint128 ticks, bool negative) {
  int64_t seconds;
  uint32_t rest;
  const uint64_t high = Uint128High64(ticks);
  const uint64_t low = Uint128Low64(ticks);
  // Below 2^64 ticks, about 146 years, 64-bit division is enough.
  if (high == 0) {
    seconds = static_cast<int64_t>(low / kTicksPerSecond);
    rest = static_cast<uint32_t>(low % kTicksPerSecond);
  } else {
    if (high >= kMaxTicksHigh64) {
      // The negative range reaches one step further than the positive one: exactly 2^63 seconds is
      // still finite with a minus sign.
      if (negative && high == kMaxTicksHigh64 && low == 0) return MakeDuration(kint64min, 0);
      return negative ? MinusInfinity() : InfiniteDuration();
    }
    const uint128 q = ticks / kTicksPerSecond;
    seconds = static_cast<int64_t>(q);
    rest = static_cast<uint32_t>(ticks - q * kTicksPerSecond);
  }
  // The tick word may not be negative, so a negative value with a fraction borrows a second.
  // 6,000,000,000 ticks split into 1 and 2,000,000,000; negated they become (-2, 2,000,000,000),
  // which is -1.5 s.
  if (negative) {
    seconds = -seconds;
    if (rest != 0) {
      seconds -= 1;
      rest = kTicksPerSecond32 - rest;
    }
  }
  return MakeDuration(seconds, rest);
}

}  // namespace

Duration& Duration::operator+=(Duration rhs) {
  // The left operand is tested first, so with two opposite infinities the left one wins.
  if (IsInfiniteDuration(*this)) return *this;
  if (IsInfiniteDuration(rhs)) return *this = rhs;
  const int64_t orig_hi = rep_hi_;
  // Unsigned addition makes an overflow wrap instead of being undefined; the comparison with
  // orig_hi below then detects it.
  rep_hi_ = static_cast<int64_t>(static_cast<uint64_t>(rep_hi_) +
                                 static_cast<uint64_t>(rhs.rep_hi_));
  // Detects the carry without forming the sum, which could exceed 32 bits. The subtraction may
  // wrap below zero, and adding rhs.rep_lo_ brings it back: 3,000,000,000 plus 2,000,000,000 ticks
  // carries one second and leaves 1,000,000,000.
  if (rep_lo_ >= kTicksPerSecond32 - rhs.rep_lo_) {
    rep_hi_ = static_cast<int64_t>(static_cast<uint64_t>(rep_hi_) + 1);
    rep_lo_ -= kTicksPerSecond32;
  }
  rep_lo_ += rhs.rep_lo_;
  // A move against the sign of rhs means the seconds wrapped. Equality is legitimate: a seconds
  // word of -1 plus a carry leaves rep_hi_ unchanged.
  if (rhs.rep_hi_ < 0 ? rep_hi_ > orig_hi : rep_hi_ < orig_hi) {
    return *this = rhs.rep_hi_ < 0 ? MinusInfinity() : InfiniteDuration();
  }
  return *this;
}

Duration& Duration::operator-=(Duration rhs) {
  if (IsInfiniteDuration(*this)) return *this;
  if (IsInfiniteDuration(rhs)) {
    return *this = rhs.rep_hi_ >= 0 ? MinusInfinity() : InfiniteDuration();
  }
  const int64_t orig_hi = rep_hi_;
  rep_hi_ = static_cast<int64_t>(static_cast<uint64_t>(rep_hi_) -
                                 static_cast<uint64_t>(rhs.rep_hi_));
  // 1 s minus 1 ns starts as (1, 0) less (0, 4), borrows to (0, 4,000,000,000) and ends as (0,
  // 3,999,999,996).
  if (rep_lo_ < rhs.rep_lo_) {
    rep_hi_ = static_cast<int64_t>(static_cast<uint64_t>(rep_hi_) - 1);
    rep_lo_ += kTicksPerSecond32;
  }
  rep_lo_ -= rhs.rep_lo_;
  if (rhs.rep_hi_ < 0 ? rep_hi_ < orig_hi : rep_hi_ > orig_hi) {
    return *this = rhs.rep_hi_ < 0 ? InfiniteDuration() : MinusInfinity();
  }
  return *this;
}

Duration& Duration::operator*=(int64_t r) {
  // A factor of 0 counts as positive, so an infinity times 0 keeps its sign.
  const bool negative = IsNegative(*this) != (r < 0);
  if (IsInfiniteDuration(*this)) return *this = negative ? MinusInfinity() : InfiniteDuration();
  const uint128 a = MagnitudeTicks(*this);
  const uint64_t b = Magnitude(r);
  uint128 product;
  if (Uint128High64(a) == 0 && Uint128Low64(a) <= 0xFFFFFFFF && b <= 0xFFFFFFFF) {
    product = Uint128Low64(a) * b;
  } else if (b != 0 && a > ~uint128{0} / b) {
    // A product beyond 128 bits is far beyond the duration range, and this maximum makes
    // FromMagnitudeTicks return an infinity.
    product = ~uint128{0};
  } else {
    product = a * b;
  }
  return *this = FromMagnitudeTicks(product, negative);
}

Duration& Duration::operator*=(double r) {
  if (IsInfiniteDuration(*this) || !std::isfinite(r)) {
    const bool negative = std::signbit(r) != IsNegative(*this);
    return *this = negative ? MinusInfinity() : InfiniteDuration();
  }
  double hi_int;
  // Scales the two words separately and moves the fraction of the scaled seconds into the tick
  // part. For 3 s times 0.5, hi_int is 1 and hi_frac 0.5, which ends as (1, 2,000,000,000).
  const double hi_frac = std::modf(static_cast<double>(rep_hi_) * r, &hi_int);
  double lo_int;
  const double lo = static_cast<double>(rep_lo_) * r / static_cast<double>(kTicksPerSecond) +
                    hi_frac;
  const double lo_frac = std::modf(lo, &lo_int);
  const int64_t ticks = static_cast<int64_t>(std::round(lo_frac * kTicksPerSecond));
  const double seconds = hi_int + lo_int;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range checks must come before the cast to int64, which is undefined for a double outside
  // that range.
  if (seconds >= kTwo63) return *this = InfiniteDuration();
  if (seconds <= -kTwo63) return *this = MinusInfinity();
  // |seconds| is at most 2^63 - 1024 here, so the carries below stay in range.
  int64_t s = static_cast<int64_t>(seconds) + ticks / kTicksPerSecond;
  // Rounding can yield a full second of ticks, already carried into s. A negative rest borrows: -1
  // s times 0.25 gives 0 seconds and -1,000,000,000 ticks, stored as (-1, 3,000,000,000).
  int64_t t = ticks % kTicksPerSecond;
  if (t < 0) {
    t += kTicksPerSecond;
    s -= 1;
  }
  return *this = MakeDuration(s, static_cast<uint32_t>(t));
}

Duration& Duration::operator/=(int64_t r) {
  const bool negative = IsNegative(*this) != (r < 0);
  if (IsInfiniteDuration(*this) || r == 0) {
    return *this = negative ? MinusInfinity() : InfiniteDuration();
  }
  // Dividing the magnitude is what truncates toward zero: -3 ticks by 2 gives -1 tick, not -2.
  return *this = FromMagnitudeTicks(MagnitudeTicks(*this) / Magnitude(r), negative);
}

namespace time_internal {

namespace {

// Sub-second divisors with a 64-bit fast path: their tick count, units per second, and the
// largest seconds word for which seconds * units + ticks stays below 2^63 - 4e9.
struct FastDivisor {
  uint32_t ticks;
  int64_t units_per_second;
  // Exclusive bound.
  int64_t max_seconds;
};
constexpr FastDivisor kFastDivisors[] = {
    {4, 1'000'000'000, 9'223'372'032},
    {400, 10'000'000, 922'337'203'285},
    {4'000, 1'000'000, 9'223'372'032'854},
    {4'000'000, 1'000, 9'223'372'032'854'775},
};

}  // namespace

int64_t IDivDuration(bool satq, Duration num, Duration den, Duration* rem) {
  if (!IsInfiniteDuration(num) && !IsInfiniteDuration(den)) {
    const int64_t num_hi = GetRepHi(num);
    const uint32_t num_lo = GetRepLo(num);
    if (GetRepHi(den) == 0) {
      for (const FastDivisor& fd : kFastDivisors) {
        // A second is a whole multiple of each listed divisor, so the remainder depends on num_lo
        // alone. 2 s and 10 ticks by 1 ns gives 2,000,000,002, remainder 2 ticks.
        if (GetRepLo(den) == fd.ticks && num_hi >= 0 && num_hi < fd.max_seconds) {
          *rem = MakeDuration(0, num_lo % fd.ticks);
          return num_hi * fd.units_per_second + num_lo / fd.ticks;
        }
      }
    } else if (GetRepHi(den) > 0 && GetRepLo(den) == 0) {
      const int64_t d = GetRepHi(den);
      if (num_hi >= 0) {
        if (d == 1) {
          *rem = MakeDuration(0, num_lo);
          return num_hi;
        }
        *rem = MakeDuration(num_hi % d, num_lo);
        return num_hi / d;
      }
      // A negative seconds word is rounded down, so the borrow makes s the seconds truncated
      // toward zero. For -5.5 s by 2 s, (-6, 2,000,000,000) gives s = -5, quotient -2 and
      // remainder (-2, 2,000,000,000), which is -1.5 s.
      const int64_t borrow = num_lo != 0 ? 1 : 0;
      const int64_t s = num_hi + borrow;
      *rem = MakeDuration(s % d - borrow, num_lo);
      return s / d;
    }
  }

  const bool num_neg = IsNegative(num);
  const bool den_neg = IsNegative(den);
  const bool quotient_neg = num_neg != den_neg;

  // Tested before the infinite denominator, so infinity over infinity saturates instead of giving
  // 0.
  if (IsInfiniteDuration(num) || den == ZeroDuration()) {
    *rem = num_neg ? MinusInfinity() : InfiniteDuration();
    return quotient_neg ? kint64min : kint64max;
  }
  if (IsInfiniteDuration(den)) {
    *rem = num;
    return 0;
  }

  const uint128 a = MagnitudeTicks(num);
  const uint128 b = MagnitudeTicks(den);
  uint128 q = a / b;
  // The negative limit is 2^63, one more than the positive, so the smallest int64 can be reached.
  // Capping q before the remainder is computed leaves the uncounted rest in rem.
  if (satq && q > static_cast<uint128>(kint64max)) {
    q = quotient_neg ? static_cast<uint128>(kint64max) + 1 : static_cast<uint128>(kint64max);
  }
  *rem = FromMagnitudeTicks(a - q * b, num_neg);
  const uint64_t q64 = static_cast<uint64_t>(q);
  if (!quotient_neg || q64 == 0) return static_cast<int64_t>(q64);
  return static_cast<int64_t>(0 - q64);
}

}  // namespace time_internal

double FDivDuration(Duration num, Duration den) {
  if (IsInfiniteDuration(num) || den == ZeroDuration()) {
    return IsNegative(num) == IsNegative(den) ? std::numeric_limits<double>::infinity()
                                              : -std::numeric_limits<double>::infinity();
  }
  if (IsInfiniteDuration(den)) return 0.0;
  // The signed sum also works for negative values: -1 ns is -4,000,000,000 + 3,999,999,996 = -4
  // ticks. Long durations lose low ticks to the 53-bit precision of a double.
  const double a = static_cast<double>(GetRepHi(num)) * kTicksPerSecond + GetRepLo(num);
  const double b = static_cast<double>(GetRepHi(den)) * kTicksPerSecond + GetRepLo(den);
  return a / b;
}

namespace {

// The conversions to sub-second counts: 64-bit arithmetic while the seconds word is in
// [0, 2^max_seconds_bits), else the saturating quotient.
int64_t ToUnits(Duration d, int max_seconds_bits, int64_t units_per_second,
                int64_t ticks_per_unit) {
  const int64_t hi = GetRepHi(d);
  // The callers' bit limits keep the product in range: 2^33 seconds in nanoseconds is about
  // 8.6e18, below 2^63. Negative values and infinities take the division, which truncates toward
  // zero and saturates.
  if (!IsInfiniteDuration(d) && hi >= 0 && (hi >> max_seconds_bits) == 0) {
    return hi * units_per_second + GetRepLo(d) / ticks_per_unit;
  }
  Duration rem;
  return time_internal::IDivDuration(true, d, MakeDuration(0, static_cast<uint32_t>(ticks_per_unit)),
                                     &rem);
}

// Whole seconds truncated toward zero.
int64_t TruncatedSeconds(Duration d) {
  const int64_t hi = GetRepHi(d);
  // -1.5 s is stored with seconds word -2, so adding 1 gives the truncated -1.
  return hi < 0 && GetRepLo(d) != 0 ? hi + 1 : hi;
}

}  // namespace

int64_t ToInt64Nanoseconds(Duration d) { return ToUnits(d, 33, 1'000'000'000, 4); }
int64_t ToInt64Microseconds(Duration d) { return ToUnits(d, 43, 1'000'000, 4'000); }
int64_t ToInt64Milliseconds(Duration d) { return ToUnits(d, 53, 1'000, 4'000'000); }

int64_t ToInt64Seconds(Duration d) {
  // Minus infinity has a non-zero tick word, so TruncatedSeconds would return one more than the
  // smallest int64.
  if (IsInfiniteDuration(d)) return GetRepHi(d);
  return TruncatedSeconds(d);
}

int64_t ToInt64Minutes(Duration d) {
  if (IsInfiniteDuration(d)) return GetRepHi(d);
  return TruncatedSeconds(d) / 60;
}

double ToDoubleNanoseconds(Duration d) {
  if (IsInfiniteDuration(d)) {
    return IsNegative(d) ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
  }
  return (GetRepLo(d) + static_cast<double>(GetRepHi(d)) * kTicksPerSecond) * 0.25;
}

double ToDoubleSeconds(Duration d) {
  if (IsInfiniteDuration(d)) {
    return IsNegative(d) ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
  }
  return (GetRepLo(d) + static_cast<double>(GetRepHi(d)) * kTicksPerSecond) / kTicksPerSecond;
}

timespec ToTimespec(Duration d) {
  timespec ts;
  if (IsInfiniteDuration(d)) {
    if (IsNegative(d)) {
      ts.tv_sec = std::numeric_limits<time_t>::min();
      ts.tv_nsec = 0;
    } else {
      ts.tv_sec = std::numeric_limits<time_t>::max();
      ts.tv_nsec = 999'999'999;
    }
    return ts;
  }
  int64_t hi = GetRepHi(d);
  uint32_t lo = GetRepLo(d);
  if (hi < 0) {
    // Rounds the nanoseconds toward zero instead of toward minus infinity.
    lo += time_internal::kTicksPerNanosecond - 1;
    // -1 tick, (-1, 3,999,999,999), has grown to 4,000,000,002, still below 2^32; it carries to
    // second 0 and leaves 2 ticks, which is 0 ns.
    if (lo >= kTicksPerSecond32) {
      hi += 1;
      lo -= kTicksPerSecond32;
    }
  }
  ts.tv_sec = hi;
  ts.tv_nsec = lo / time_internal::kTicksPerNanosecond;
  return ts;
}

Duration DurationFromTimespec(timespec ts) {
  // The cast turns a negative tv_nsec into a huge value, so one comparison checks both ends of the
  // range.
  if (static_cast<uint64_t>(ts.tv_nsec) < 1'000'000'000) {
    return MakeDuration(ts.tv_sec,
                        static_cast<uint32_t>(ts.tv_nsec * time_internal::kTicksPerNanosecond));
  }
  return Seconds(ts.tv_sec) + Nanoseconds(ts.tv_nsec);
}

// ---- Text form ----

namespace {

// pow10 must be ten to the power of precision. The digits are just enough for one tick: 0.25 ns
// needs 2, 0.00025 us needs 5.
struct DisplayUnit {
  const char* abbr;
  int precision;
  double pow10;
};
constexpr DisplayUnit kDisplayNano = {"ns", 2, 1e2};
constexpr DisplayUnit kDisplayMicro = {"us", 5, 1e5};
constexpr DisplayUnit kDisplayMilli = {"ms", 8, 1e8};
constexpr DisplayUnit kDisplaySec = {"s", 11, 1e11};
constexpr int kMaxFractionDigits = 15;

// Writes the decimal digits of v ending at `end`, zero-padded to at least `width`; returns the
// first digit.
char* WriteDigits(uint64_t v, char* end, int width) {
  // Fills backwards and runs at least once, so 0 gives "0". The caller's buffer must have room for
  // the digits; a uint64 needs up to 20.
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    --width;
  } while (v != 0 || width > 0);
  return p;
}

// A whole count followed by its unit letter; nothing for 0.
void AppendCount(std::string* out, int64_t n, const char* abbr) {
  if (n == 0) return;
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = WriteDigits(static_cast<uint64_t>(n), end, 1);
  out->append(p, end);
  out->append(abbr);
}

void AppendNumberUnit(std::string* out, double n, DisplayUnit unit) {
  double int_part;
  const double frac_part = std::modf(n, &int_part);
  const int precision = unit.precision < kMaxFractionDigits ? unit.precision : kMaxFractionDigits;
  const uint64_t frac = static_cast<uint64_t>(std::round(frac_part * unit.pow10));
  const uint64_t whole = static_cast<uint64_t>(int_part);
  if (whole == 0 && frac == 0) return;
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = WriteDigits(whole, end, 1);
  out->append(p, end);
  if (frac != 0) {
    out->push_back('.');
    // The padding keeps leading zeros: 1.05 us has frac 5000, written as 05000 and trimmed to .05.
    p = WriteDigits(frac, end, precision);
    char* last = end;
    while (last > p && last[-1] == '0') --last;
    out->append(p, last);
  }
  out->append(unit.abbr);
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Negating this value would saturate to infinity, so its text is fixed.
  if (d == MakeDuration(kint64min, 0)) return "-2562047788015215h30m8s";
  std::string s;
  if (d < ZeroDuration()) {
    s.push_back('-');
    d = -d;
  }
  if (d == InfiniteDuration()) {
    s.append("inf");
    return s;
  }
  if (d < Seconds(1)) {
    const uint32_t ticks = GetRepLo(d);
    if (ticks < 4'000) {
      AppendNumberUnit(&s, ticks * 0.25, kDisplayNano);
    } else if (ticks < 4'000'000) {
      AppendNumberUnit(&s, ticks / 4'000.0, kDisplayMicro);
    } else {
      AppendNumberUnit(&s, ticks / 4'000'000.0, kDisplayMilli);
    }
  } else {
    // The numerator is passed by value, so d can also receive the remainder, which feeds the next
    // unit: 3,723.5 s gives 1h, then 2m, then 3.5s.
    AppendCount(&s, time_internal::IDivDuration(true, d, Hours(1), &d), "h");
    AppendCount(&s, time_internal::IDivDuration(true, d, Minutes(1), &d), "m");
    AppendNumberUnit(&s, FDivDuration(d, Seconds(1)), kDisplaySec);
  }
  // Zero parts are left out, so a zero duration has appended nothing yet.
  if (s.empty() || s == "-") s = "0";
  return s;
}

namespace {

// The largest scale that can still be multiplied by 10 in an int64. Scales are powers of ten, so
// 18 fraction digits count.
constexpr int64_t kMaxFractionScale = 922'337'203'685'477'580;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number: digits, optionally "." and more digits, with at least one digit in all. The integer
// part must fit in an int64; fraction digits past the scale limit are read and ignored.
bool ConsumeDurationNumber(std::string_view* text, int64_t* int_part, int64_t* frac_part,
                           int64_t* frac_scale) {
  *int_part = 0;
  *frac_part = 0;
  *frac_scale = 1;
  size_t i = 0;
  for (; i < text->size() && IsDigit((*text)[i]); ++i) {
    const int digit = (*text)[i] - '0';
    // Arranged so that the check itself cannot overflow.
    if (*int_part > (kint64max - digit) / 10) return false;
    *int_part = *int_part * 10 + digit;
  }
  const bool int_digits = i != 0;
  if (i == text->size() || (*text)[i] != '.') {
    text->remove_prefix(i);
    return int_digits;
  }
  ++i;
  const size_t frac_start = i;
  for (; i < text->size() && IsDigit((*text)[i]); ++i) {
    if (*frac_scale <= kMaxFractionScale) {
      *frac_part = *frac_part * 10 + ((*text)[i] - '0');
      *frac_scale *= 10;
    }
  }
  text->remove_prefix(i);
  // Accepts "1." and ".5" but not a lone ".".
  return int_digits || i != frac_start;
}

bool ConsumeDurationUnit(std::string_view* text, Duration* unit) {
  struct Unit {
    std::string_view name;
    Duration value;
  };
  // "ms" must come before "m": otherwise "5ms" would match minutes and leave an "s" behind.
  static constexpr Unit kUnits[] = {
      {"ns", Nanoseconds(1)}, {"us", Microseconds(1)}, {"ms", Milliseconds(1)},
      {"s", Seconds(1)},      {"m", Minutes(1)},       {"h", Hours(1)},
  };
  for (const Unit& u : kUnits) {
    if (text->substr(0, u.name.size()) == u.name) {
      text->remove_prefix(u.name.size());
      *unit = u.value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseDuration(std::string_view text, Duration* d) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // The one number accepted without a unit.
  if (text == "0") {
    *d = ZeroDuration();
    return true;
  }
  if (text == "inf") {
    *d = negative ? MinusInfinity() : InfiniteDuration();
    return true;
  }
  Duration total;
  // Components may repeat and come in any order; "1m1m" is two minutes.
  while (!text.empty()) {
    int64_t int_part, frac_part, frac_scale;
    Duration unit;
    if (!ConsumeDurationNumber(&text, &int_part, &frac_part, &frac_scale) ||
        !ConsumeDurationUnit(&text, &unit)) {
      return false;
    }
    // The sign is applied to each component before adding, so the text of the smallest finite
    // duration parses back exactly, although its magnitude has no positive finite form.
    if (int_part != 0) {
      Duration whole = unit * int_part;
      total += negative ? -whole : whole;
    }
    // "1.5us" adds 4,000 * 5 / 10 = 2,000 ticks to the 4,000 of the whole part; anything below a
    // tick is cut off.
    if (frac_part != 0) {
      // In 128-bit ticks, so that a long fraction of a large unit cannot overflow.
      const uint128 ticks = MagnitudeTicks(unit) * static_cast<uint64_t>(frac_part) /
                            static_cast<uint64_t>(frac_scale);
      total += FromMagnitudeTicks(ticks, negative);
    }
  }
  *d = total;
  return true;
}

// The error string is left untouched; the return value alone reports a failure.
bool CoreParseFlag(std::string_view text, Duration* dst, std::string* /*error*/) {
  return ParseDuration(text, dst);
}

std::string CoreUnparseFlag(Duration d) { return FormatDuration(d); }

}  // namespace core
