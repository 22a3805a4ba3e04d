// Every run-time tunable of the allocator: a default fixed here, an accessor the allocation paths
// read without locking, an exported setter and getter (plain symbol names, below) and a command-
// line flag (flags.cc) whose default is the allocator's value and whose changes go through the
// setter. Plain tunables are single-word loads and stores with no ordering; the hard heap limit
// changes under update_lock and pageheap_lock.
//
// Some setters store a value whose user is not built yet; it takes effect once that user reads it:
// the hard heap limit (the page allocator), the per-CPU cache capacity (the per-CPU caches) and
// the lifetime options (the lifetime allocator).
#ifndef PCMALLOC_PARAMETERS_H_
#define PCMALLOC_PARAMETERS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/internal/spinlock.h"
#include "core/time/duration.h"

// The exported setters and getters.
extern "C" {
void PCMalloc_Internal_SetProfileSamplingRate(size_t value);
size_t MallocExtension_Internal_GetProfileSamplingRate();
void PCMalloc_Internal_SetGuardedSamplingRate(size_t value);
int64_t MallocExtension_Internal_GetGuardedSamplingRate();
void PCMalloc_Internal_SetImprovedGuardedSampling(bool value);
bool MallocExtension_Internal_GetImprovedGuardedSampling();
void PCMalloc_Internal_SetMaxTotalThreadCacheBytes(size_t value);
size_t MallocExtension_Internal_GetMaxTotalThreadCacheBytes();
void PCMalloc_Internal_SetMaxPerCpuCacheSize(int value);
int32_t MallocExtension_Internal_GetMaxPerCpuCacheSize();
void PCMalloc_Internal_SetPerCpuCachesEnabled(bool value);
bool PCMalloc_Internal_GetPerCpuCachesEnabled();
void PCMalloc_Internal_SetShufflePerCpuCachesEnabled(bool value);
bool PCMalloc_Internal_GetShufflePerCpuCachesEnabled();
void PCMalloc_Internal_SetPerCpuCachesDynamicSlabEnabled(bool value);
bool PCMalloc_Internal_GetPerCpuCachesDynamicSlabEnabled();
void PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(double value);
double PCMalloc_Internal_GetPeakSamplingHeapGrowthFraction();
void PCMalloc_Internal_SetMadviseFree(bool value);
bool PCMalloc_Internal_GetMadviseFree();
void PCMalloc_Internal_SetBackgroundReleaseRate(size_t value);
size_t MallocExtension_Internal_GetBackgroundReleaseRate();
void PCMalloc_Internal_SetHPAASubrelease(bool value);
bool PCMalloc_Internal_GetHPAASubrelease();
void PCMalloc_Internal_SetReleasePartialAllocPagesEnabled(bool value);
bool PCMalloc_Internal_GetReleasePartialAllocPagesEnabled();
void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(core::Duration value);
void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseShortInterval(core::Duration value);
void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseLongInterval(core::Duration value);
// Called from C++ only: the C name, and a C++ value type (which clang reports for C linkage).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseInterval();
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseShortInterval();
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseLongInterval();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
void PCMalloc_Internal_SetHeapSizeHardLimit(uint64_t value);
uint64_t PCMalloc_Internal_GetHeapSizeHardLimit();
void PCMalloc_Internal_SetLifetimeAllocatorOptions(std::string_view value);
}

namespace pcmalloc {
namespace pcmalloc_internal {

// Serialises changes of the hard limit; taken before pageheap_lock (and held across fork).
core::base_internal::SpinLock& UpdateLockForFork();

class Parameters {
 public:
  static uint64_t heap_size_hard_limit();
  static void set_heap_size_hard_limit(uint64_t value);

  static bool hpaa_subrelease();
  static void set_hpaa_subrelease(bool value);

  static int64_t guarded_sampling_rate() { return __atomic_load_n(&guarded_sampling_rate_, __ATOMIC_RELAXED); }
  static int64_t profile_sampling_rate() { return __atomic_load_n(&profile_sampling_rate_, __ATOMIC_RELAXED); }
  static bool improved_guarded_sampling() { return __atomic_load_n(&improved_guarded_sampling_, __ATOMIC_RELAXED); }
  static int64_t max_total_thread_cache_bytes() {
    return __atomic_load_n(&max_total_thread_cache_bytes_, __ATOMIC_RELAXED);
  }
  static bool per_cpu_caches() { return __atomic_load_n(&per_cpu_caches_enabled_, __ATOMIC_RELAXED); }
  static bool shuffle_per_cpu_caches() {
    return __atomic_load_n(&shuffle_per_cpu_caches_enabled_, __ATOMIC_RELAXED);
  }
  static bool per_cpu_caches_dynamic_slab_enabled() {
    return __atomic_load_n(&per_cpu_caches_dynamic_slab_, __ATOMIC_RELAXED);
  }
  static double per_cpu_caches_dynamic_slab_grow_threshold() {
    return per_cpu_caches_dynamic_slab_grow_threshold_;
  }
  static double per_cpu_caches_dynamic_slab_shrink_threshold() {
    return per_cpu_caches_dynamic_slab_shrink_threshold_;
  }
  static double peak_sampling_heap_growth_fraction() {
    double value;
    __atomic_load(&peak_sampling_heap_growth_fraction_, &value, __ATOMIC_RELAXED);
    return value;
  }
  static bool madvise_free() { return __atomic_load_n(&madvise_free_, __ATOMIC_RELAXED); }

  static uint64_t background_release_rate();
  static bool release_partial_alloc_pages();
  static core::Duration filler_skip_subrelease_interval();
  static core::Duration filler_skip_subrelease_short_interval();
  static core::Duration filler_skip_subrelease_long_interval();
  static bool separate_allocs_for_few_and_many_objects_spans();
  static int64_t max_per_cpu_cache_size();

 private:
  friend void ::PCMalloc_Internal_SetProfileSamplingRate(size_t);
  friend void ::PCMalloc_Internal_SetGuardedSamplingRate(size_t);
  friend void ::PCMalloc_Internal_SetImprovedGuardedSampling(bool);
  friend void ::PCMalloc_Internal_SetMaxTotalThreadCacheBytes(size_t);
  friend void ::PCMalloc_Internal_SetPerCpuCachesEnabled(bool);
  friend void ::PCMalloc_Internal_SetShufflePerCpuCachesEnabled(bool);
  friend void ::PCMalloc_Internal_SetPerCpuCachesDynamicSlabEnabled(bool);
  friend void ::PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(double);
  friend void ::PCMalloc_Internal_SetMadviseFree(bool);

  static int64_t profile_sampling_rate_;
  static int64_t guarded_sampling_rate_;
  static bool improved_guarded_sampling_;
  static int64_t max_total_thread_cache_bytes_;
  static bool per_cpu_caches_enabled_;
  static bool shuffle_per_cpu_caches_enabled_;
  static bool per_cpu_caches_dynamic_slab_;
  static double per_cpu_caches_dynamic_slab_grow_threshold_;
  static double per_cpu_caches_dynamic_slab_shrink_threshold_;
  static double peak_sampling_heap_growth_fraction_;
  static bool madvise_free_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PARAMETERS_H_
