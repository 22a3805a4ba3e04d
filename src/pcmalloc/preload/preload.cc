// Our allocator as a preloadable shared object: the same sources as the statically linked
// allocator. A program it is preloaded into has no start-up sequence of ours, so nothing would run
// the module initialisers: the constructor does what they do.
#include <cstddef>

namespace pcmalloc {
namespace pcmalloc_internal {
void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

extern "C" size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes);
extern "C" void PCMalloc_Internal_SetProfileSamplingRate(size_t rate);

// The release of free memory, exported under a name of the object's own: the libraries' symbols
// stay hidden inside it.
extern "C" __attribute__((visibility("default"))) size_t PcmallocPreloadReleaseMemoryToSystem(
    size_t bytes) {
  return MallocExtension_Internal_ReleaseMemoryToSystem(bytes);
}

// The allocation sampling rate in bytes (0: no sampling), exported the same way.
extern "C" __attribute__((visibility("default"))) void PcmallocPreloadSetProfileSamplingRate(
    size_t rate) {
  PCMalloc_Internal_SetProfileSamplingRate(rate);
}

__attribute__((constructor)) static void PcmallocPreloadActivate() {
  pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
}
