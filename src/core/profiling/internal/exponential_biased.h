// Strides for sampling profilers: numbers drawn from an exponential distribution of a given mean,
// so that sampling one event in about `mean` has no periodic bias. The rounding remainder of each
// draw is carried into the next, keeping the long-run mean exact.
//
// One generator per thread and profiler (thread-local); not thread-safe itself, allocation-free.
#ifndef CORE_PROFILING_INTERNAL_EXPONENTIAL_BIASED_H_
#define CORE_PROFILING_INTERNAL_EXPONENTIAL_BIASED_H_

#include <cstdint>

namespace core {
namespace profiling_internal {

// log2 of q, for a finite q of at least 1, to within a few units of the last place, without the C
// math library: its log2 reads tables that the first sample of a process would otherwise map in.
double Log2(double q);

class ExponentialBiased {
 public:
  static constexpr int kPrngNumBits = 48;
  // The largest stride returned.
  static constexpr int64_t kMaxStride = int64_t{1} << 62;

  // A stride of at least 1 with the given mean.
  int64_t GetStride(int64_t mean);

  // One step of the 48-bit linear congruential generator.
  static uint64_t NextRandom(uint64_t rnd) {
    constexpr uint64_t kPrngMult = uint64_t{0x5DEECE66D};
    constexpr uint64_t kPrngAdd = 0xB;
    constexpr uint64_t kPrngModMask = (uint64_t{1} << kPrngNumBits) - 1;
    return (kPrngMult * rnd + kPrngAdd) & kPrngModMask;
  }

  double bias() const { return bias_; }

 private:
  void Initialize();

  uint64_t rng_ = 0;
  double bias_ = 0;
  bool initialized_ = false;
};

}  // namespace profiling_internal
}  // namespace core

#endif  // CORE_PROFILING_INTERNAL_EXPONENTIAL_BIASED_H_
