// What operator new does once an allocation has failed, as the C++ standard has it: while the
// program has a new handler installed, the handler runs and the allocation is attempted again;
// without one, the throwing forms throw std::bad_alloc and the nothrow forms answer null.
//
// These run in the entry points' slow paths after the failure, holding no allocator lock. Their
// file is compiled with exceptions, unlike the rest of the allocator: a handler may throw, and a
// nothrow form answers null for whatever it throws.
#ifndef PCMALLOC_NEW_FAILURE_H_
#define PCMALLOC_NEW_FAILURE_H_

namespace pcmalloc {
namespace pcmalloc_internal {

// One more attempt at the failed allocation that `request` describes: the block, or null when
// it failed again.
using NewAttempt = void* (*)(const void* request);

// For the throwing forms: returns the first block an attempt after a handler's run gets; throws
// std::bad_alloc once no handler is installed, and lets what a handler throws through.
void* NewAfterFailure(NewAttempt attempt, const void* request);

// For the nothrow forms: the same, with null where the throwing form throws.
void* NothrowNewAfterFailure(NewAttempt attempt, const void* request) noexcept;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_NEW_FAILURE_H_
