// The mmap profiler's switch: whether the process's region map records the memory the process
// maps, for the mmap profile (mmap_profile.h). It is on by default, starts the region map at the
// process's first allocation or mapping, and follows the flag --enable_mmap_profiler.
//
// The region map belongs to the process runtime, which not every program with the allocator
// links: without it the switch changes nothing and there is no profile.
#ifndef PCMALLOC_MMAP_PROFILER_H_
#define PCMALLOC_MMAP_PROFILER_H_

namespace pcmalloc {
namespace pcmalloc_internal {

// Stack frames recorded with each region.
inline constexpr int kMmapProfilerStackDepth = 32;

// The state the region map was last switched to.
bool MmapProfilerEnabled();

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_MMAP_PROFILER_H_
