// The calling thread's stack bounds, as the stack unwinder asks for them on every walk.
//
// The threads subsystem defines the function for its own threads; the core library carries a
// weak default for plain threads of the C library. Any definition must write both values,
// allocate nothing, take no lock and be async-signal-safe: it runs inside signal handlers and
// allocation hooks.
#ifndef CORE_DEBUGGING_INTERNAL_THREAD_STACK_BOUNDS_H_
#define CORE_DEBUGGING_INTERNAL_THREAD_STACK_BOUNDS_H_

#include <cstdint>

extern "C" {

// Writes the lowest usable stack address and the highest address at which an 8-byte word may
// still be read (the stack top less 8), or 0 to both when the thread's stack cannot be found.
void libunwind_get_thread_stack_low_high(uintptr_t* low, uintptr_t* high);

}  // extern "C"

namespace core {
namespace debugging_internal {

// The main thread's bounds, as above, by each of the two ways the default finds them: without
// reading the memory map (false when that way does not apply) and from the map. The default tries
// the first, then the second; both must agree. Call on the main thread only.
bool MainThreadBoundsWithoutMap(uintptr_t* low, uintptr_t* high);
bool MainThreadBoundsFromMap(uintptr_t* low, uintptr_t* high);

// The calling thread's bounds as the weak default finds them (any thread); false when its stack
// cannot be found. For a stronger definition that falls back to the default's answer.
bool ThreadStackBoundsFromMap(uintptr_t* low, uintptr_t* high);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_THREAD_STACK_BOUNDS_H_
