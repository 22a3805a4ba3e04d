#include "thread/scheduling/cxa_guard_hooks.h"

#include <cstdint>

#include "thread/scheduling/downcalls.h"

// Anchor named by the library's link options so that this object is always linked.
extern "C" {
int VornelThreadCxaGuardHooksLinked = 0;
}

extern "C" {

void __vornel_cxa_guard_acquire_begin() {
  base::scheduling::scheduling_internal::StartBlockingRegion();
}

void __vornel_cxa_guard_acquire_end() {
  base::scheduling::scheduling_internal::FinishBlockingRegion();
}

void __vornel_cxa_guard_release_end() {}

// The runtime's guard functions, reached through the linker's --wrap.
int __real___cxa_guard_acquire(int64_t* guard);
void __real___cxa_guard_release(int64_t* guard);
void __real___cxa_guard_abort(int64_t* guard);

int __wrap___cxa_guard_acquire(int64_t* guard) {
  __vornel_cxa_guard_acquire_begin();
  const int acquired = __real___cxa_guard_acquire(guard);
  __vornel_cxa_guard_acquire_end();
  return acquired;
}

void __wrap___cxa_guard_release(int64_t* guard) {
  __real___cxa_guard_release(guard);
  __vornel_cxa_guard_release_end();
}

void __wrap___cxa_guard_abort(int64_t* guard) {
  __real___cxa_guard_abort(guard);
  __vornel_cxa_guard_release_end();
}

}  // extern "C"
