// A stand-in for the allocator's sampling path, for tests and benches: hands synthetic sampled
// records to the hooks registered with the core library, as the allocator does for the blocks it
// samples. The C library's allocator has no such hooks, so this is the only way records reach the
// native heap profiler in a program without the system's allocator.
#ifndef VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_TEST_DRIVER_H_
#define VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_TEST_DRIVER_H_

#include <cstddef>
#include <cstdint>

#include "core/base/internal/malloc_hook.h"

namespace vurevured_java_agent {
namespace native_heapz_testing {

// Set while this thread is inside a hook call made by the driver.
constinit inline thread_local bool in_sampled_hook = false;

// One sampled allocation of `size` bytes standing for `weight` allocations. Its own frame stands
// where the allocator's sampling function would be, so that the profiler's native stacks begin at
// the caller. The hook list is called out of line, as the allocator's optimised sampling path
// does once the inline test of the list is folded in: the frames between the caller and the hook
// are then the same in every build.
[[gnu::noinline]] inline void SampledAllocation(int64_t handle, size_t size, double weight) {
  core::base_internal::MallocHook::SampledAlloc record{};
  record.handle = handle;
  record.requested_size = size;
  record.requested_alignment = alignof(max_align_t);
  record.allocated_size = size;
  record.weight = weight;
  in_sampled_hook = true;
  core::base_internal::MallocHook::InvokeSampledNewHookSlow(record);
  in_sampled_hook = false;
}

// The deallocation of the sampled block `handle`.
[[gnu::noinline]] inline void SampledDeallocation(int64_t handle) {
  core::base_internal::MallocHook::SampledAlloc record{};
  record.handle = handle;
  in_sampled_hook = true;
  core::base_internal::MallocHook::InvokeSampledDeleteHookSlow(record);
  in_sampled_hook = false;
}

}  // namespace native_heapz_testing
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_NATIVE_HEAPZ_TEST_DRIVER_H_
