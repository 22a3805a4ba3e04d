// The allocator's mmap profile: the process's live memory mappings grouped by the stack that
// created them, one entry per group with sum = resident bytes, count = 1 and seven extra values:
// resident bytes, virtual size, 0, protection, flags, swapped bytes, stale bytes. Its format title
// begins with "mmapz".
//
// Defined by the allocator (this directory's library); declared weakly, so that a program without
// the allocator sees a null address and has no mmap profile.
#ifndef PCMALLOC_MMAP_PROFILE_H_
#define PCMALLOC_MMAP_PROFILE_H_

#include <memory>

#include "base/synchronization_profiling.h"

namespace pcmalloc {

// The mmap profile, or null when mmap profiling is off.
__attribute__((weak)) std::unique_ptr<const base::Profile> GetMmapProfile();

}  // namespace pcmalloc

#endif  // PCMALLOC_MMAP_PROFILE_H_
