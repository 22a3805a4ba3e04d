// Weak default definitions of the allocation hooks' platform functions. They live in an object
// file of their own, so that a program that defines all of them strongly never links this one.
#include "core/base/internal/malloc_hook_platform.h"

extern "C" {

__attribute__((weak)) void MallocHook_InitAtFirstAllocation_HeapLeakChecker() {}

__attribute__((weak)) void MallocHook_InitAtFirstAllocation_MmapProfiler() {}

__attribute__((weak)) void MallocHook_HooksChanged() {}

}  // extern "C"
