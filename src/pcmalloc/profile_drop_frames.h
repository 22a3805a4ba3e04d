// The allocator's frames that profiles of sampled allocations drop from the top of their stacks:
// its entry points and the standard library's allocation wrappers, as one regular expression.
#ifndef PCMALLOC_PROFILE_DROP_FRAMES_H_
#define PCMALLOC_PROFILE_DROP_FRAMES_H_

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr char kProfileDropFrames[] =
    "calloc|cfree|malloc|free|memalign|do_memalign|(__)?posix_memalign|pvalloc|valloc|realloc|"
    "pcmalloc::.*|PCMallocInternalCalloc|PCMallocInternalCfree|PCMallocInternalMalloc|"
    "PCMallocInternalFree|PCMallocInternalMemalign|PCMallocInternalAlignedAlloc|"
    "PCMallocInternalPosixMemalign|PCMallocInternalPvalloc|PCMallocInternalValloc|"
    "PCMallocInternalRealloc|PCMallocInternalNew(Array)?(Aligned)?(Nothrow)?|"
    "PCMallocInternalDelete(Array)?(Sized)?(Aligned)?(Nothrow)?|PCMallocInternalSdallocx|"
    "(pcmalloc_)?size_returning_operator_new(_hot_cold)?(_nothrow)?|"
    ".*deallocationz::DeallocationProfiler.*|__gnu_cxx::new_allocator::allocate|"
    "__malloc_alloc_template::allocate|_M_allocate|std::__u::__libcpp_allocate|"
    "std::__u::allocator::allocate|std::__u::allocator_traits::allocate|(::)?do_malloc_pages|"
    "(::)?do_realloc|__builtin_(vec_)?delete|__builtin_(vec_)?new|__libc_calloc|__libc_malloc|"
    "__libc_memalign|__libc_realloc|(::)?slow_alloc|fast_alloc|(::)?AllocSmall|"
    "operator new(\\[\\])?";
static_assert(sizeof(kProfileDropFrames) == 960 + 1);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PROFILE_DROP_FRAMES_H_
