#include "pcmalloc/mmap_profiler.h"

#include <atomic>

#include "core/flags/flag.h"

// The region map of the process runtime, reached by weak reference: a program without the runtime
// has none and the profiler stays idle.
extern "C" {
void PCMallocRegionMapInit(int max_stack_depth, bool use_hooks)
    __asm__("_ZN15MemoryRegionMap4InitEib") __attribute__((weak));
void PCMallocRegionMapShutdown(bool use_hooks) __asm__("_ZN15MemoryRegionMap8ShutdownEb")
    __attribute__((weak));
}

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

std::atomic<bool> mmap_profiler_state{true};

void StartRegionMapForProfiler() {
  if (&PCMallocRegionMapInit != nullptr) PCMallocRegionMapInit(kMmapProfilerStackDepth, true);
}

void StopRegionMapForProfiler() {
  if (&PCMallocRegionMapShutdown != nullptr) PCMallocRegionMapShutdown(true);
}

}  // namespace

bool MmapProfilerEnabled() { return mmap_profiler_state.load(std::memory_order_acquire); }

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

CORE_FLAG(bool, enable_mmap_profiler, true, "Enables profiling mmaps")
    .OnUpdate([] {
      using pcmalloc::pcmalloc_internal::mmap_profiler_state;
      const bool wanted = core::GetFlag(FLAGS_enable_mmap_profiler);
      if (mmap_profiler_state.load(std::memory_order_acquire) == wanted) return;
      mmap_profiler_state.store(wanted, std::memory_order_release);
      if (wanted) {
        pcmalloc::pcmalloc_internal::StartRegionMapForProfiler();
      } else {
        pcmalloc::pcmalloc_internal::StopRegionMapForProfiler();
      }
    });

// Replaces the core library's empty default: runs once, at the process's first allocation or
// mapping.
extern "C" void MallocHook_InitAtFirstAllocation_MmapProfiler() {
  if (pcmalloc::pcmalloc_internal::MmapProfilerEnabled()) {
    pcmalloc::pcmalloc_internal::StartRegionMapForProfiler();
  }
}

// Named by the allocator's link options: nothing else refers to this object.
extern "C" const int PCMallocMmapProfilerLinked = 1;
