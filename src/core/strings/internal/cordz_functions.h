// The per-thread decision whether the cord being made now is sampled. The common path is one
// thread-local decrement and compare; the slow path draws the next stride about once per mean
// interval. Thread-safe (per-thread state only).
#ifndef CORE_STRINGS_INTERNAL_CORDZ_FUNCTIONS_H_
#define CORE_STRINGS_INTERNAL_CORDZ_FUNCTIONS_H_

#include <cstdint>

#include "core/base/attributes.h"

namespace core {
namespace cord_internal {

// The mean number of cord events between samples; 0 or less disables sampling.
int32_t get_cordz_mean_interval();
void set_cordz_mean_interval(int32_t mean);

// Events left before the next sample on this thread; -1 before the thread's first draw.
extern thread_local int64_t cordz_next_sample CORE_ATTRIBUTE_INITIAL_EXEC;

bool cordz_should_profile_slow();

inline bool cordz_should_profile() {
  if (CORE_PREDICT_TRUE(cordz_next_sample > 1)) {
    cordz_next_sample--;
    return false;
  }
  return cordz_should_profile_slow();
}

// Sets the countdown of this thread (tests).
void cordz_set_next_sample_for_testing(int64_t next_sample);

}  // namespace cord_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_CORDZ_FUNCTIONS_H_
