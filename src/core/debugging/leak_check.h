// The leak-check interface: asks whether a heap leak checker watches this process, exempts
// objects from its reports and switches it off on the calling thread for a scope.
//
// The checker belongs to the failure-handling layer. Each entry here forwards to it only when the
// checker's function is linked into the program; without a checker the entries do nothing and
// report that no checker is active. No state of its own: thread-safe, allocation-free.
#ifndef CORE_DEBUGGING_LEAK_CHECK_H_
#define CORE_DEBUGGING_LEAK_CHECK_H_

#include <cstdint>

namespace core {

// Whether the process was built with a leak sanitizer (never, in this system).
bool HaveLeakSanitizer();

// Whether a heap leak checker is switched on for the whole program.
bool LeakCheckerIsActive();

// Keeps `object`, and everything reachable from it, out of leak reports.
void DoIgnoreLeak(const void* object);

// While one exists, allocations of the thread that made it are not reported as leaks. Nested
// disablers stack. Destroy it on the thread that created it.
class LeakCheckDisabler {
 public:
  LeakCheckDisabler();
  ~LeakCheckDisabler();
  LeakCheckDisabler(const LeakCheckDisabler&) = delete;
  LeakCheckDisabler& operator=(const LeakCheckDisabler&) = delete;

 private:
  int32_t* counter_;  // the thread's disable counter, filled in by the checker; else null
};

namespace leak_check_internal {
// Defined by the leak checker when it is linked; referenced weakly here.
bool HaveLeakSanitizer();
bool LeakCheckerIsActive();
void DoIgnoreLeak(const void* object);
// Stores the address of the thread's disable counter through `counter` and increments it.
void DisableLeakChecks(int32_t** counter);
// Decrements the counter while it is positive.
void EnableLeakChecks(int32_t* counter);
}  // namespace leak_check_internal

}  // namespace core

#endif  // CORE_DEBUGGING_LEAK_CHECK_H_
