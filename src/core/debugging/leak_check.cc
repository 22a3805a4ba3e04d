/*
 * Forwards each public call to the leak checker's matching function when one is linked in, and
 * otherwise returns false or does nothing.
 */
#include "core/debugging/leak_check.h"

namespace core {
namespace leak_check_internal {
// Weak references: null unless the program links a leak checker.
bool HaveLeakSanitizer() __attribute__((weak));
bool LeakCheckerIsActive() __attribute__((weak));
void DoIgnoreLeak(const void* object) __attribute__((weak));
void DisableLeakChecks(int32_t** counter) __attribute__((weak));
void EnableLeakChecks(int32_t* counter) __attribute__((weak));
}  // namespace leak_check_internal

// The weak references are tested for null on purpose.
#pragma GCC diagnostic ignored "-Waddress"

bool HaveLeakSanitizer() {
  // An undefined weak function has a null address, so the test must come first: && then skips a
  // call that would crash.
  return leak_check_internal::HaveLeakSanitizer != nullptr &&
         leak_check_internal::HaveLeakSanitizer();
}

bool LeakCheckerIsActive() {
  return leak_check_internal::LeakCheckerIsActive != nullptr &&
         leak_check_internal::LeakCheckerIsActive();
}

void DoIgnoreLeak(const void* object) {
  if (leak_check_internal::DoIgnoreLeak != nullptr) leak_check_internal::DoIgnoreLeak(object);
}

LeakCheckDisabler::LeakCheckDisabler() : counter_(nullptr) {
  if (leak_check_internal::DisableLeakChecks != nullptr) {
    leak_check_internal::DisableLeakChecks(&counter_);
  }
}

LeakCheckDisabler::~LeakCheckDisabler() {
  if (leak_check_internal::EnableLeakChecks != nullptr) {
    // Hands back the address the constructor received, so two nested scopes on one thread step its
    // counter from 0 to 1, 2, 1 and back to 0.
    leak_check_internal::EnableLeakChecks(counter_);
  }
}

}  // namespace core
