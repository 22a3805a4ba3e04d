// core::Uniform: a uniformly distributed integer from the half-open range [low, high), drawn from
// the process-wide random pool (internal/pool_urbg.h). Thread-safe. An empty range gives low.
#ifndef CORE_RANDOM_UNIFORM_H_
#define CORE_RANDOM_UNIFORM_H_

#include <cstdint>
#include <type_traits>

namespace core {

namespace random_internal {
// A uniform value in [0, bound); 0 for a bound of 0.
uint64_t UniformBelow(uint64_t bound);
}  // namespace random_internal

template <typename T>
T Uniform(T low, T high) {
  static_assert(std::is_integral_v<T>, "core::Uniform draws integers");
  if (!(low < high)) return low;
  using U = std::make_unsigned_t<T>;
  const uint64_t span = static_cast<uint64_t>(static_cast<U>(high) - static_cast<U>(low));
  return static_cast<T>(static_cast<U>(low) +
                        static_cast<U>(random_internal::UniformBelow(span)));
}

}  // namespace core

#endif  // CORE_RANDOM_UNIFORM_H_
