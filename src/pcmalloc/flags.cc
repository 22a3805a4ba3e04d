// The allocator's command-line flags. Each default is the allocator's own value when the flag is
// registered, and each change (the registration included) goes through the allocator's setter,
// so a program that parses no flags runs with the allocator's defaults.
#include <cmath>
#include <cstdint>
#include <string>

#include "core/flags/flag.h"
#include "core/time/duration.h"
#include "pcmalloc/parameters.h"

namespace {

// Turns the allocator's two sampling rates into the ratio that the flag holds, rounded up. A
// guarded rate of 1000000 over a profile rate of 300000 gives 3.33 and so 4, which the flag's
// callback multiplies back to 1200000; rounding can widen the guarded gap but not narrow it.
int32_t DefaultGuardedSampleParameter() {
  const int64_t guarded = MallocExtension_Internal_GetGuardedSamplingRate();
  const int64_t profile = static_cast<int64_t>(MallocExtension_Internal_GetProfileSamplingRate());
  // A negative guarded rate stands for disabled and must keep its sign, and a profile rate of 0
  // cannot be divided by; in both cases the guarded rate itself is returned.
  if (guarded >= 0 && profile > 0) {
    // The cast to double has to come before the division, as whole-number division would drop the
    // fraction that ceil needs.
    return static_cast<int32_t>(std::ceil(static_cast<double>(guarded) / profile));
  }
  return static_cast<int32_t>(guarded);
}

}  // namespace

// Sets the pattern for the flags below: the callback gets no argument, so it reads the flag back
// and passes the value to the matching setter.
CORE_FLAG(int64_t, malloc_release_bytes_per_sec,
          static_cast<int64_t>(MallocExtension_Internal_GetBackgroundReleaseRate()),
          "If > 0, spawns a thread to ask the malloc implementation to release this many bytes "
          "per sec to the operating system.  Caution: a large value could hurt performance of "
          "your application if it has to page memory in because it has been released too fast.")
    .OnUpdate([] {
      // Negative values become 0 here, because the cast to size_t would turn -1 into the largest
      // size there is, the opposite of no release.
      const int64_t value = core::GetFlag(FLAGS_malloc_release_bytes_per_sec);
      PCMalloc_Internal_SetBackgroundReleaseRate(value > 0 ? static_cast<size_t>(value) : 0);
    });

CORE_FLAG(bool, hpaa_subrelease, PCMalloc_Internal_GetHPAASubrelease(),
          "Allow HPAA to release partial hugepages back to the system.  This trades off memory "
          "footprint for hugepage coverage when memory release is enabled.This is an internal "
          "flag that will be removed without warning; never touch this.")
    .OnUpdate([] { PCMalloc_Internal_SetHPAASubrelease(core::GetFlag(FLAGS_hpaa_subrelease)); });

// No memfs configuration is built in: these two are accepted and change nothing.
CORE_FLAG(bool, memfs_malloc_ignore_mmap_fail, false, "Ignore failures from mmap");
CORE_FLAG(bool, memfs_malloc_map_private, false, "Use MAP_PRIVATE with mmap");

CORE_FLAG(uint64_t, pcmalloc_heap_size_hard_limit, PCMalloc_Internal_GetHeapSizeHardLimit(),
          "When non-0, sets hard limit in bytes on heap size. More specifically, limit is set on "
          "total memory usage by pcmalloc, including malloc memory in-use by application, "
          "pcmalloc metadata and all freelists. Malloc will try to return memory from some "
          "freelists to kernel to keep memory usage under this limit, and failing that it will "
          "abort the process.")
    .OnUpdate([] {
      PCMalloc_Internal_SetHeapSizeHardLimit(core::GetFlag(FLAGS_pcmalloc_heap_size_hard_limit));
    });

// The next flag's callback reads this flag, which is defined further down, and this flag's
// callback reads the next one. The declaration is what lets the two refer to each other.
CORE_DECLARE_FLAG(int64_t, pcmalloc_sample_parameter);

CORE_FLAG(int32_t, pcmalloc_guarded_sample_parameter, DefaultGuardedSampleParameter(),
          "The approximate number of samples between guarded allocations. Values less than 0 "
          "disable guarded allocations.")
    .OnUpdate([] {
      // The flag counts samples while the sample parameter is a gap in bytes, hence the product: 4
      // samples at 300000 bytes give 1200000. One factor is 64 bits wide, so the multiplication is
      // too. A negative parameter makes the product negative, and the cast hands it on as a
      // wrapped unsigned value.
      PCMalloc_Internal_SetGuardedSamplingRate(static_cast<size_t>(
          core::GetFlag(FLAGS_pcmalloc_guarded_sample_parameter) *
          core::GetFlag(FLAGS_pcmalloc_sample_parameter)));
    });

CORE_FLAG(bool, pcmalloc_improved_guarded_sampling,
          MallocExtension_Internal_GetImprovedGuardedSampling(),
          "Enable experimental algorithm for selecting guarded samples. ")
    .OnUpdate([] {
      PCMalloc_Internal_SetImprovedGuardedSampling(
          core::GetFlag(FLAGS_pcmalloc_improved_guarded_sampling));
    });

// Has a type and a name but no default, help text or callback, so no value given for it reaches a
// setter here. The same holds for the other retired flags below.
CORE_RETIRED_FLAG(int64_t, pcmalloc_large_alloc_report_threshold);

CORE_FLAG(bool, pcmalloc_shuffle_per_cpu_caches, PCMalloc_Internal_GetShufflePerCpuCachesEnabled(),
          "Shuffle per-cpu caches to balance underflows and overflows")
    .OnUpdate([] {
      PCMalloc_Internal_SetShufflePerCpuCachesEnabled(
          core::GetFlag(FLAGS_pcmalloc_shuffle_per_cpu_caches));
    });

CORE_FLAG(bool, pcmalloc_release_partial_alloc_pages,
          PCMalloc_Internal_GetReleasePartialAllocPagesEnabled(),
          "Release free pages from the partial allocs in the page heap. When set, we periodically "
          "release free pages from the partially released allocs. If "
          "pcmalloc_skip_subrelease_interval is set, we consider realized fragmentation when "
          "releasing the pages. We use skip subrelease mechanism to compute the peak demand and "
          "make sure that we do not drop below it by releasing the free pages. If skip subrelease "
          "mechaism is disabled, we release all the free pages in partial allocs to the system.")
    .OnUpdate([] {
      PCMalloc_Internal_SetReleasePartialAllocPagesEnabled(
          core::GetFlag(FLAGS_pcmalloc_release_partial_alloc_pages));
    });

CORE_RETIRED_FLAG(bool, pcmalloc_partial_transfer_cache);
CORE_RETIRED_FLAG(bool, pcmalloc_madvise_cold_regions_nohugepage);

CORE_FLAG(int32_t, pcmalloc_max_per_cpu_cache_size, MallocExtension_Internal_GetMaxPerCpuCacheSize(),
          "Maximum size of the cache on each CPU.")
    .OnUpdate([] {
      PCMalloc_Internal_SetMaxPerCpuCacheSize(core::GetFlag(FLAGS_pcmalloc_max_per_cpu_cache_size));
    });

CORE_FLAG(int64_t, pcmalloc_max_total_thread_cache_bytes,
          static_cast<int64_t>(MallocExtension_Internal_GetMaxTotalThreadCacheBytes()),
          "Bound on the total amount of bytes allocated to thread caches. This bound is not "
          "strict, so it is possible for the cache to go over this bound in certain "
          "circumstances.")
    .OnUpdate([] {
      // The bound is signed in the flag but unsigned in the setter, so it has to be zero or more;
      // -1 would arrive as the largest size_t.
      PCMalloc_Internal_SetMaxTotalThreadCacheBytes(
          static_cast<size_t>(core::GetFlag(FLAGS_pcmalloc_max_total_thread_cache_bytes)));
    });

CORE_FLAG(double, pcmalloc_peak_sampling_heap_growth_fraction,
          PCMalloc_Internal_GetPeakSamplingHeapGrowthFraction(),
          "Fraction by which the heap must grow before a new high-water-mark set of sampled "
          "allocation stack traces is saved. A value of 0 or less disables the saving of "
          "high-water-mark allocation samples entirely. A value between 0 and 1.0 means any heap "
          "growth at all will cause a new high-water-mark allocation sample to be saved.")
    .OnUpdate([] {
      // Passed on without clamping, since zero and negative fractions have a meaning of their own:
      // they turn the saving of peak samples off.
      PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(
          core::GetFlag(FLAGS_pcmalloc_peak_sampling_heap_growth_fraction));
    });

CORE_FLAG(bool, pcmalloc_per_cpu_caches, PCMalloc_Internal_GetPerCpuCachesEnabled(),
          "If available, use per-cpu instead of per-thread caches.")
    .OnUpdate([] {
      PCMalloc_Internal_SetPerCpuCachesEnabled(core::GetFlag(FLAGS_pcmalloc_per_cpu_caches));
    });

CORE_RETIRED_FLAG(double, pcmalloc_release_rate);

CORE_FLAG(int64_t, pcmalloc_sample_parameter,
          static_cast<int64_t>(MallocExtension_Internal_GetProfileSamplingRate()),
          "The approximate gap in bytes between sampling actions. This must be between 1 and "
          "1<<58.")
    .OnUpdate([] {
      // Read once, so that both setters below work from the same rate.
      const int64_t rate = core::GetFlag(FLAGS_pcmalloc_sample_parameter);
      PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(rate));
      // The guarded rate is a multiple of this one and has to follow it. With a guarded parameter
      // of 4, moving the gap from 300000 to 600000 bytes takes the guarded rate from 1200000 to
      // 2400000; without this call it would keep the old figure until the guarded flag changed.
      PCMalloc_Internal_SetGuardedSamplingRate(
          static_cast<size_t>(core::GetFlag(FLAGS_pcmalloc_guarded_sample_parameter) * rate));
    });

// FillerStatsTracker::GetRecentPeak takes an interval of this kind and counts whole one-second
// epochs, so there 999 ms reaches back over none and 2500 ms over two. Its ring holds ten minutes,
// and a longer interval sees no more than that.
CORE_FLAG(core::Duration, pcmalloc_skip_subrelease_interval,
          PCMalloc_Internal_GetHugePageFillerSkipSubreleaseInterval(),
          "Do not subrelease hugepages when filler usage is below a peak within this recent time "
          "interval. The feature is disabled if the interval is zero.")
    .OnUpdate([] {
      PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(
          core::GetFlag(FLAGS_pcmalloc_skip_subrelease_interval));
    });

// Short and long are the two halves of one estimate in GetRecentDemand: the largest swing within
// an epoch of the short interval plus the highest per-epoch minimum of the long one. If one of
// them is zero, its half adds nothing and the other still counts.
CORE_FLAG(core::Duration, pcmalloc_skip_subrelease_short_interval,
          PCMalloc_Internal_GetHugePageFillerSkipSubreleaseShortInterval(),
          "Do not subrelease hugepages when filler usage is below the demand fluctuation within "
          "this recent time interval. The feature can be used in addition to "
          "pcmalloc_skip_subrelease_long_interval. The feature is disabled if both of these "
          "intervals are zero.")
    .OnUpdate([] {
      PCMalloc_Internal_SetHugePageFillerSkipSubreleaseShortInterval(
          core::GetFlag(FLAGS_pcmalloc_skip_subrelease_short_interval));
    });

// SkipSubreleaseIntervals counts as enabled when any of its three intervals is non-zero, so
// switching skipping off altogether takes a zero here and in both flags above.
CORE_FLAG(core::Duration, pcmalloc_skip_subrelease_long_interval,
          PCMalloc_Internal_GetHugePageFillerSkipSubreleaseLongInterval(),
          "Do not subrelease hugepages when filler usage is below the long-term demand trend "
          "within this recent time interval. The feature can be used in addition to "
          "pcmalloc_skip_subrelease_short_interval. The feature is disabled if both of these "
          "intervals are zero.")
    .OnUpdate([] {
      PCMalloc_Internal_SetHugePageFillerSkipSubreleaseLongInterval(
          core::GetFlag(FLAGS_pcmalloc_skip_subrelease_long_interval));
    });

// The default is a literal and not read from a getter, so registering the flag sets the mode to
// disabled. The string is handed over whole; its three parts are neither split nor checked here.
CORE_FLAG(std::string, pcmalloc_lifetime_allocator, "disabled",
          "'<mode>;<strategy>;<threshold>' where mode is one of [disabled, counterfactual, "
          "enabled], strategy is one of [always_region, predict_region] and threshold is an "
          "integer (in ms).")
    .OnUpdate([] {
      PCMalloc_Internal_SetLifetimeAllocatorOptions(
          core::GetFlag(FLAGS_pcmalloc_lifetime_allocator));
    });

CORE_RETIRED_FLAG(bool, malloc_skip_sbrk);
CORE_RETIRED_FLAG(bool, malloc_skip_mmap);

CORE_FLAG(bool, pcmalloc_per_cpu_caches_dynamic_slab_enabled,
          PCMalloc_Internal_GetPerCpuCachesDynamicSlabEnabled(),
          "Whether to use dynamic sizes of the per-core slabs.")
    .OnUpdate([] {
      PCMalloc_Internal_SetPerCpuCachesDynamicSlabEnabled(
          core::GetFlag(FLAGS_pcmalloc_per_cpu_caches_dynamic_slab_enabled));
    });

// On Linux, MADV_FREE lets the kernel take pages back lazily, when memory runs short, so resident
// size may stay high after a release; MADV_DONTNEED drops the pages at once.
CORE_FLAG(bool, pcmalloc_madvise_free, PCMalloc_Internal_GetMadviseFree(),
          "Use MADV_FREE (in addition to MADV_DONTNEED) when freeing memory to the OS")
    .OnUpdate([] { PCMalloc_Internal_SetMadviseFree(core::GetFlag(FLAGS_pcmalloc_madvise_free)); });
