#include "core/profiling/internal/exponential_biased.h"

#include <atomic>
#include <bit>
#include <cmath>

namespace core {
namespace profiling_internal {

double Log2(double q) {
  // q = m 2^e with m in [sqrt(1/2), sqrt(2)); log2 m = 2 atanh(s) / ln 2 for s = (m - 1) / (m + 1),
  // |s| < 0.172, and the odd series of atanh reaches double precision in 11 terms.
  constexpr int kExponentBias = 1023;
  constexpr int kMantissaBits = 52;
  constexpr uint64_t kMantissaMask = (uint64_t{1} << kMantissaBits) - 1;
  // The mantissa bits of sqrt(2) = 0x3ff6a09e667f3bcd: a larger mantissa is an m above it.
  constexpr uint64_t kSqrt2Mantissa = std::bit_cast<uint64_t>(1.4142135623730951) & kMantissaMask;
  const uint64_t bits = std::bit_cast<uint64_t>(q);
  const uint64_t mantissa = bits & kMantissaMask;
  // In integers, without a branch: the samplers' q is random, and a branch on it went the other
  // way about every other call. An m above sqrt(2) is halved, the exponent raised.
  const uint64_t high = mantissa > kSqrt2Mantissa ? 1 : 0;
  const int e = static_cast<int>(bits >> kMantissaBits) - kExponentBias + static_cast<int>(high);
  const double m = std::bit_cast<double>(mantissa | ((kExponentBias - high) << kMantissaBits));
  // The series' coefficients 1 / (2k + 1), k = 0 .. 10, rounded once here instead of divided
  // out on every call (a division per term costs more than the rest of the call).
  static constexpr double kInverseOdd[] = {1.0 / 1,  1.0 / 3,  1.0 / 5,  1.0 / 7,
                                           1.0 / 9,  1.0 / 11, 1.0 / 13, 1.0 / 15,
                                           1.0 / 17, 1.0 / 19, 1.0 / 21};
  constexpr const double* c = kInverseOdd;
  const double s = (m - 1) / (m + 1);
  const double x = s * s;
  // The sum of x^k / (2k + 1), k = 0 .. 10, in independent pairs and powers of x rather than by
  // Horner's rule: the same terms in about half the chain of dependent multiplies and adds.
  const double x2 = x * x;
  const double x4 = x2 * x2;
  const double x8 = x4 * x4;
  const double low = (c[0] + c[1] * x) + x2 * (c[2] + c[3] * x);
  const double mid = (c[4] + c[5] * x) + x2 * (c[6] + c[7] * x);
  const double top = (c[8] + c[9] * x) + x2 * c[10];
  const double series = low + x4 * mid + x8 * top;
  constexpr double k2OverLn2 = 2.8853900817779268;  // 2 / ln 2
  return e + k2OverLn2 * s * series;
}

int64_t ExponentialBiased::GetStride(int64_t mean) {
  if (!initialized_) Initialize();
  const uint64_t rng = NextRandom(rng_);
  rng_ = rng;
  // The top 26 of the 48 bits, as a uniform number in (0, 2^26].
  const double q = static_cast<uint32_t>(rng >> (kPrngNumBits - 26)) + 1.0;
  // -log(q / 2^26) is exponentially distributed with mean 1.
  const double interval =
      bias_ + (Log2(q) - 26) * (-std::log(2.0) * static_cast<double>(mean - 1));
  if (interval > static_cast<double>(kMaxStride)) return kMaxStride;
  const double value = std::nearbyint(interval);
  bias_ = interval - value;
  return static_cast<int64_t>(value) + 1;
}

void ExponentialBiased::Initialize() {
  // Seeds differ between generators and between calls: the object's address plus a counter.
  static std::atomic<uint32_t> global_rand(0);
  uint64_t r = reinterpret_cast<uintptr_t>(this) +
               global_rand.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 20; ++i) r = NextRandom(r);
  rng_ = r;
  initialized_ = true;
}

}  // namespace profiling_internal
}  // namespace core
