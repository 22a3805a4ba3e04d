// The C-linkage functions through which the allocation hooks reach the failure-handling
// subsystem (heap leak checker) and the main allocator (mapping profiler, hook fast path).
//
// The core library defines each one weakly with the plain behaviour (nothing to set up, nothing
// to recompute); the subsystems that own them define them strongly, which replaces the defaults
// at link time. Each may run inside the first allocation or mapping of the process, so it must not
// depend on constructors having run.
#ifndef CORE_BASE_INTERNAL_MALLOC_HOOK_PLATFORM_H_
#define CORE_BASE_INTERNAL_MALLOC_HOOK_PLATFORM_H_

extern "C" {

// Runs once, at the first allocation, mapping or sbrk of the process, before the mapping
// profiler's initialiser: the heap leak checker's set-up that must precede static constructors.
void MallocHook_InitAtFirstAllocation_HeapLeakChecker();

// Runs once, right after the leak checker's initialiser: sets up the mapping profiler.
void MallocHook_InitAtFirstAllocation_MmapProfiler();

// Called after every successful change of the new or delete hook lists: lets the allocator
// recompute whether its fast path may skip hook invocation.
void MallocHook_HooksChanged();

}  // extern "C"

#endif  // CORE_BASE_INTERNAL_MALLOC_HOOK_PLATFORM_H_
