#include "core/profiling/internal/exponential_biased.h"

#include <atomic>
#include <cmath>

namespace core {
namespace profiling_internal {

int64_t ExponentialBiased::GetStride(int64_t mean) {
  if (!initialized_) Initialize();
  const uint64_t rng = NextRandom(rng_);
  rng_ = rng;
  // The top 26 of the 48 bits, as a uniform number in (0, 2^26].
  const double q = static_cast<uint32_t>(rng >> (kPrngNumBits - 26)) + 1.0;
  // -log(q / 2^26) is exponentially distributed with mean 1.
  const double interval =
      bias_ + (std::log2(q) - 26) * (-std::log(2.0) * static_cast<double>(mean - 1));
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
