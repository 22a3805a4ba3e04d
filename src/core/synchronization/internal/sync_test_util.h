// Test helpers shared by the mutex and condition variable tests.
#ifndef CORE_SYNCHRONIZATION_INTERNAL_SYNC_TEST_UTIL_H_
#define CORE_SYNCHRONIZATION_INTERNAL_SYNC_TEST_UTIL_H_

#include <thread>

#include "core/time/time.h"

namespace core {
namespace synchronization_internal {

// Now() interpolates the real-time clock while the kernel times waits on its own clocks; elapsed
// times are compared with this much allowance.
inline constexpr Duration kClockSlack = Milliseconds(2);

// Spins until `pred` holds; the tests use it to reach a known queue state.
template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace synchronization_internal
}  // namespace core

#endif  // CORE_SYNCHRONIZATION_INTERNAL_SYNC_TEST_UTIL_H_
