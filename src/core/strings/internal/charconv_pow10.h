// Powers of ten as 128-bit binary mantissas, for the float parser's estimates.
#ifndef CORE_STRINGS_INTERNAL_CHARCONV_POW10_H_
#define CORE_STRINGS_INTERNAL_CHARCONV_POW10_H_

#include <cstdint>

namespace core {
namespace strings_internal {

// The tables cover 10^e for kMinPower10 <= e <= kMaxPower10: below, every 19-digit mantissa
// rounds to zero; above, every nonzero one overflows.
inline constexpr int kMinPower10 = -342;
inline constexpr int kMaxPower10 = 308;
inline constexpr int kPower10TableSize = kMaxPower10 - kMinPower10 + 1;

// Entry e - kMinPower10 holds the high and the low 64 bits of the first 128 significant bits of
// 10^e, truncated (the high word's top bit is set). Exact for 0 <= e <= 27, where 5^e fits in
// 64 bits.
extern const uint64_t kPower10MantissaHighTable[kPower10TableSize];
extern const uint64_t kPower10MantissaLowTable[kPower10TableSize];

// The binary exponent of the high word: 10^e is close to High(e) * 2^Power10Exponent(e).
// 217706 / 65536 approximates log2(10) closely enough to be exact over the table's range.
constexpr int Power10Exponent(int e) { return ((217706 * e) >> 16) - 63; }

constexpr bool Power10Exact(int e) { return e >= 0 && e <= 27; }

inline uint64_t Power10Mantissa(int e) { return kPower10MantissaHighTable[e - kMinPower10]; }
inline uint64_t Power10MantissaLow(int e) { return kPower10MantissaLowTable[e - kMinPower10]; }

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CHARCONV_POW10_H_
