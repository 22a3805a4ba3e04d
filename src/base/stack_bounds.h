// The calling thread's stack bounds, for stack walks and the failure handler's stack dump.
//
// The main thread's bounds are worked out once from the process's start-up data (the strings the
// kernel copies to the top of the stack and the stack size limit). Any other thread's bounds come
// from the C library's thread descriptor, whose stack-block fields are read at the positions of
// the C library build this program targets; a static constructor checks those positions once
// against the C library's own answer for a helper thread, and until that check passes (or when it
// fails) the core library's memory-map answer is used.
//
// Everything here except the start-up check is async-signal-safe, allocates nothing and takes no
// lock: it runs inside signal handlers and allocation hooks.
#ifndef BASE_STACK_BOUNDS_H_
#define BASE_STACK_BOUNDS_H_

#include <cstdint>

#include "core/debugging/internal/thread_stack_bounds.h"

extern "C" {

// A thread's stack as the unwinder's cursor carries it.
struct VornelStackLimits {
  int is_main_thread;    // 1 for the main thread, else 0
  uintptr_t stack_low;   // lowest usable address
  uintptr_t stack_high;  // highest address at which an 8-byte word may be read
};

// Computes the main thread's bounds; only the first call does the work, concurrent callers wait
// for it. The start-up sequence calls it first thing.
void libunwind_init_main_stack_limits();

// The calling thread's bounds into `limits`; all zero when its stack cannot be found.
void libunwind_get_thread_stack_limits(VornelStackLimits* limits);

}  // extern "C"

namespace base {
namespace stack_bounds_internal {

// Whether the descriptor positions were confirmed against the C library (false before the check
// and after a mismatch).
bool DescriptorLayoutConfirmed();

}  // namespace stack_bounds_internal
}  // namespace base

#endif  // BASE_STACK_BOUNDS_H_
