// The start-up check of the processor's instruction-set features.
//
// All of the executable's code is built to use eleven features beyond the x86-64 baseline. The
// check runs first of all, from the executable's pre-initialisation array (ahead of every static
// initialiser and of the allocator), and for each missing feature writes one message to standard
// error and raises SIGILL. If the signal returns, the remaining features are still checked; the
// check never ends the process in another way. It allocates nothing and takes no lock.
#ifndef BASE_CPU_FEATURE_CHECK_H_
#define BASE_CPU_FEATURE_CHECK_H_

#include <cstdint>

// Checks the running processor; installed in the pre-initialisation array.
extern "C" void cpu_feature_fail_fast();

namespace base_internal {

// The required features, in the order they are checked; bit i of a feature set is entry i.
inline constexpr int kRequiredCpuFeatureCount = 11;
extern const char* const kRequiredCpuFeatureNames[kRequiredCpuFeatureCount];

// The required features that the running processor has, as a bit set.
uint32_t PresentRequiredCpuFeatures();

// Reports every required feature missing from `present` and raises SIGILL for each.
void FailOnMissingCpuFeatures(uint32_t present);

}  // namespace base_internal

#endif  // BASE_CPU_FEATURE_CHECK_H_
