// Test support: switches the library's enable bit on for one scope, so that tests reach the
// enabled paths that no component of this program takes, and restores the bits after. Tests that
// use it must not run library calls on other threads meanwhile.
#ifndef STATS_NORVIK_COMMON_ENABLE_FOR_TESTING_H_
#define STATS_NORVIK_COMMON_ENABLE_FOR_TESTING_H_

#include <cstdint>

#include "stats/norvik/common/enable.h"

namespace stats_norvik {
namespace common {

class ScopedEnableForTesting {
 public:
  ScopedEnableForTesting() : saved_(Enable::norvik_status_.fetch_or(Enable::kEnabledBit)) {}
  ScopedEnableForTesting(const ScopedEnableForTesting&) = delete;
  ScopedEnableForTesting& operator=(const ScopedEnableForTesting&) = delete;
  ~ScopedEnableForTesting() { Enable::norvik_status_.store(saved_); }

 private:
  const uint32_t saved_;
};

}  // namespace common
}  // namespace stats_norvik

#endif  // STATS_NORVIK_COMMON_ENABLE_FOR_TESTING_H_
