// core::Duration: a signed span of time with quarter-nanosecond resolution and two infinities.
//
// Representation: a signed 64-bit count of whole seconds (the "seconds word") and an unsigned
// 32-bit count of quarter nanoseconds (the "tick word", 0 .. 3,999,999,999 for a finite value).
// A negative finite value has a negative seconds word and a non-negative tick word: -1 ns is
// (-1, 3,999,999,996). The tick word 0xFFFFFFFF marks an infinity; the seconds word then holds the
// largest (plus infinity) or smallest (minus infinity) int64. No other value has that tick word.
//
// All arithmetic saturates: results out of range become an infinity, and infinities are sticky.
// Plain value type; every function here is thread-compatible, allocation-free unless it returns a
// string, and does not fail.
#ifndef CORE_TIME_DURATION_H_
#define CORE_TIME_DURATION_H_

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {

class Duration;

namespace time_internal {

constexpr int64_t kTicksPerNanosecond = 4;
constexpr int64_t kTicksPerSecond = 1'000'000'000 * kTicksPerNanosecond;
constexpr uint32_t kInfiniteTicks = ~uint32_t{0};

constexpr Duration MakeDuration(int64_t seconds, uint32_t ticks);
constexpr int64_t GetRepHi(Duration d);
constexpr uint32_t GetRepLo(Duration d);
constexpr bool IsInfiniteDuration(Duration d);

// A count of units (units_per_second dividing kTicksPerSecond), by floor division into seconds.
constexpr Duration FromUnitCount(int64_t count, int64_t units_per_second);

// Integer division of two durations: the quotient truncates toward zero and `rem` receives the
// remainder, which carries the numerator's sign. With `satq` set the quotient saturates to the
// int64 range; every caller sets it. An infinite numerator or a zero denominator gives the
// largest int64 (signs agree) or the smallest, with an infinite remainder of the numerator's
// sign; an infinite denominator gives 0 with the numerator as remainder.
int64_t IDivDuration(bool satq, Duration num, Duration den, Duration* rem);

}  // namespace time_internal

class Duration {
 public:
  constexpr Duration() : rep_hi_(0), rep_lo_(0) {}

  Duration& operator+=(Duration rhs);
  Duration& operator-=(Duration rhs);
  // Exact 128-bit product, saturating.
  Duration& operator*=(int64_t r);
  // Scaled and rounded to the nearest tick; a non-finite factor gives an infinity.
  Duration& operator*=(double r);
  // Quotient truncated toward zero; division by zero gives an infinity.
  Duration& operator/=(int64_t r);

  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Duration& operator*=(T r) {
    return *this *= static_cast<int64_t>(r);
  }
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Duration& operator*=(T r) {
    return *this *= static_cast<double>(r);
  }
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  Duration& operator/=(T r) {
    return *this /= static_cast<int64_t>(r);
  }

 private:
  friend constexpr Duration time_internal::MakeDuration(int64_t seconds, uint32_t ticks);
  friend constexpr int64_t time_internal::GetRepHi(Duration d);
  friend constexpr uint32_t time_internal::GetRepLo(Duration d);

  constexpr Duration(int64_t hi, uint32_t lo) : rep_hi_(hi), rep_lo_(lo) {}

  int64_t rep_hi_;
  uint32_t rep_lo_;
};

namespace time_internal {

constexpr Duration MakeDuration(int64_t seconds, uint32_t ticks) { return {seconds, ticks}; }
constexpr int64_t GetRepHi(Duration d) { return d.rep_hi_; }
constexpr uint32_t GetRepLo(Duration d) { return d.rep_lo_; }
constexpr bool IsInfiniteDuration(Duration d) { return GetRepLo(d) == kInfiniteTicks; }

constexpr Duration FromUnitCount(int64_t count, int64_t units_per_second) {
  int64_t seconds = count / units_per_second;
  int64_t rest = count % units_per_second;
  if (rest < 0) {
    seconds -= 1;
    rest += units_per_second;
  }
  return MakeDuration(seconds,
                      static_cast<uint32_t>(rest * (kTicksPerSecond / units_per_second)));
}

}  // namespace time_internal

constexpr Duration ZeroDuration() { return Duration(); }
constexpr Duration InfiniteDuration() {
  return time_internal::MakeDuration(std::numeric_limits<int64_t>::max(),
                                     time_internal::kInfiniteTicks);
}

// Ordering of (seconds word as signed, tick word as unsigned), with minus infinity below every
// finite value (its tick word is mapped below every other by the +1 wrap).
constexpr bool operator<(Duration lhs, Duration rhs) {
  using time_internal::GetRepHi;
  using time_internal::GetRepLo;
  if (GetRepHi(lhs) != GetRepHi(rhs)) return GetRepHi(lhs) < GetRepHi(rhs);
  if (GetRepHi(lhs) == std::numeric_limits<int64_t>::min()) {
    return static_cast<uint32_t>(GetRepLo(lhs) + 1) < static_cast<uint32_t>(GetRepLo(rhs) + 1);
  }
  return GetRepLo(lhs) < GetRepLo(rhs);
}
constexpr bool operator>(Duration lhs, Duration rhs) { return rhs < lhs; }
constexpr bool operator>=(Duration lhs, Duration rhs) { return !(lhs < rhs); }
constexpr bool operator<=(Duration lhs, Duration rhs) { return !(rhs < lhs); }
constexpr bool operator==(Duration lhs, Duration rhs) {
  return time_internal::GetRepHi(lhs) == time_internal::GetRepHi(rhs) &&
         time_internal::GetRepLo(lhs) == time_internal::GetRepLo(rhs);
}
constexpr bool operator!=(Duration lhs, Duration rhs) { return !(lhs == rhs); }

constexpr Duration operator-(Duration d) {
  using time_internal::GetRepHi;
  using time_internal::GetRepLo;
  using time_internal::MakeDuration;
  if (time_internal::IsInfiniteDuration(d)) {
    return GetRepHi(d) < 0 ? InfiniteDuration()
                           : MakeDuration(std::numeric_limits<int64_t>::min(),
                                          time_internal::kInfiniteTicks);
  }
  if (GetRepLo(d) == 0) {
    return GetRepHi(d) == std::numeric_limits<int64_t>::min() ? InfiniteDuration()
                                                               : MakeDuration(-GetRepHi(d), 0);
  }
  // -(hi + 1) rather than -hi - 1: hi may be the smallest int64.
  return MakeDuration(-(GetRepHi(d) + 1),
                      static_cast<uint32_t>(time_internal::kTicksPerSecond - GetRepLo(d)));
}

inline Duration operator+(Duration lhs, Duration rhs) { return lhs += rhs; }
inline Duration operator-(Duration lhs, Duration rhs) { return lhs -= rhs; }
template <typename T>
  requires std::is_arithmetic_v<T>
Duration operator*(Duration lhs, T rhs) {
  return lhs *= rhs;
}
template <typename T>
  requires std::is_arithmetic_v<T>
Duration operator*(T lhs, Duration rhs) {
  return rhs *= lhs;
}
template <typename T>
  requires std::is_integral_v<T>
Duration operator/(Duration lhs, T rhs) {
  return lhs /= rhs;
}
// The quotient of two durations, remainder discarded (saturating).
inline int64_t operator/(Duration lhs, Duration rhs) {
  Duration rem;
  return time_internal::IDivDuration(true, lhs, rhs, &rem);
}

// Floating ratio; an infinite numerator or a zero denominator gives an infinity (0 / 0 is plus
// infinity), an infinite denominator 0.
double FDivDuration(Duration num, Duration den);

constexpr Duration Nanoseconds(int64_t n) { return time_internal::FromUnitCount(n, 1'000'000'000); }
constexpr Duration Microseconds(int64_t n) { return time_internal::FromUnitCount(n, 1'000'000); }
constexpr Duration Milliseconds(int64_t n) { return time_internal::FromUnitCount(n, 1'000); }
constexpr Duration Seconds(int64_t n) { return time_internal::MakeDuration(n, 0); }
// Whole minutes and hours, saturating to an infinity.
constexpr Duration Minutes(int64_t n) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 60;
  return n > kLimit    ? InfiniteDuration()
         : n < -kLimit ? -InfiniteDuration()
                       : Seconds(n * 60);
}
constexpr Duration Hours(int64_t n) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 3600;
  return n > kLimit    ? InfiniteDuration()
         : n < -kLimit ? -InfiniteDuration()
                       : Seconds(n * 3600);
}

// Truncating conversions; infinities give the largest or smallest int64.
int64_t ToInt64Nanoseconds(Duration d);
int64_t ToInt64Microseconds(Duration d);
int64_t ToInt64Milliseconds(Duration d);
int64_t ToInt64Seconds(Duration d);
// Plus or minus infinity gives its seconds word, the largest or smallest int64.
int64_t ToInt64Minutes(Duration d);
double ToDoubleNanoseconds(Duration d);
double ToDoubleSeconds(Duration d);

// Truncates toward zero; plus infinity gives (largest time_t, 999999999), minus infinity
// (smallest time_t, 0).
timespec ToTimespec(Duration d);
// Exact for a normal tv_nsec; any other tv_nsec is added as nanoseconds, saturating.
Duration DurationFromTimespec(timespec ts);

// Text form: "72h3m0.5s", "1.5us", "0", "inf", "-inf".
std::string FormatDuration(Duration d);
// Parses the text form: an optional sign, then "0", "inf" or a sequence of number-and-unit
// components (units ns, us, ms, s, m, h). `d` is written only on success.
bool ParseDuration(std::string_view text, Duration* d);

// The flag marshalling pair for duration-valued flags.
bool CoreParseFlag(std::string_view text, Duration* dst, std::string* error);
std::string CoreUnparseFlag(Duration d);

}  // namespace core

#endif  // CORE_TIME_DURATION_H_
