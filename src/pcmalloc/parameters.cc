/*
 * Holds the current values of the allocator's tunables and moves them between setters and
 * lock-free readers. Most values are single words, either constant-initialised or computed on
 * first use from an experiment or the environment, and are then read and written with relaxed
 * atomics. The hard heap limit has no copy here: it lives in the page allocator, so reading it
 * asks that object and changing it takes two locks in a fixed order. The total thread cache size
 * is kept here and also handed to ThreadCache under pageheap_lock.
 */
#include "pcmalloc/parameters.h"

#include "pcmalloc/page_allocator.h"

#include <limits>

#include "core/base/internal/spinlock.h"
#include "core/flags/flag.h"
#include "pcmalloc/experiments.h"
#include "pcmalloc/hpaa_control.h"
#include "pcmalloc/huge_page_aware_allocator.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/thread_cache.h"

CORE_DECLARE_FLAG(uint64_t, pcmalloc_heap_size_hard_limit);
CORE_DECLARE_FLAG(bool, hpaa_subrelease);

namespace pcmalloc {
namespace pcmalloc_internal {

// constinit makes these compile-time values, so code that allocates during static construction
// already reads the defaults. This one is 2097152.
constinit int64_t Parameters::profile_sampling_rate_ = 2 << 20;
// Fifty times the default profile sampling rate, 104857600. It is stored as a product, so changing
// the default above does not move it.
constinit int64_t Parameters::guarded_sampling_rate_ = 50 * (int64_t{2} << 20);
constinit bool Parameters::improved_guarded_sampling_ = false;
constinit int64_t Parameters::max_total_thread_cache_bytes_ = 32 << 20;
constinit bool Parameters::per_cpu_caches_enabled_ = true;
constinit bool Parameters::shuffle_per_cpu_caches_enabled_ = true;
constinit bool Parameters::per_cpu_caches_dynamic_slab_ = true;
// No setter here writes the two thresholds, which is why their accessors can use plain reads.
constinit double Parameters::per_cpu_caches_dynamic_slab_grow_threshold_ = 0.9;
constinit double Parameters::per_cpu_caches_dynamic_slab_shrink_threshold_ = 0.4;
constinit double Parameters::peak_sampling_heap_growth_fraction_ = 1.1;
constinit bool Parameters::madvise_free_ = false;

namespace {

// Serialises changes of the hard limit; taken before pageheap_lock.
constinit core::base_internal::SpinLock update_lock;

// The per-CPU cache capacity, read by the per-CPU caches.
constinit int64_t per_cpu_cache_capacity = 1572864;

// Relaxed gives a whole, untorn value but no ordering with other memory, so a reader must not
// conclude from a new value that other writes are visible too. The generic builtin works through
// pointers and so also takes double.
template <typename T>
T LoadRelaxed(const T* p) {
  T value;
  __atomic_load(p, &value, __ATOMIC_RELAXED);
  return value;
}
template <typename T>
void StoreRelaxed(T* p, T value) {
  __atomic_store(p, &value, __ATOMIC_RELAXED);
}

// Holders that take their rule's value on first use.
uint64_t& malloc_release_rate() {
  // The static is initialised once, on the first call from either the getter or the setter. A
  // setter that comes first therefore still evaluates the experiment and then overwrites the
  // result; later changes to the experiment have no effect on the rate.
  static uint64_t value =
      IsExperimentActive(Experiment::PCMALLOC_TUNE_MALLOC_RELEASE_RATE) ? 524288 : 1048576;
  return value;
}
bool& hpaa_subrelease_ptr() {
  // Runs once, even when the first use is a setter. It reads PCMALLOC_HPAA_CONTROL and aborts on a
  // value it does not know, so the first use can end the process.
  static bool value = huge_page_allocator_internal::decide_subrelease();
  return value;
}
bool& release_pages_in_partial_alloc() {
  static bool value = IsExperimentActive(Experiment::PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES);
  return value;
}
int64_t& skip_subrelease_interval_ns() {
  // Kept as an integer count so that it can be loaded and stored atomically as one word: 60
  // seconds is 60000000000, which needs 64 bits.
  static int64_t value = core::ToInt64Nanoseconds(core::Seconds(60));
  return value;
}
int64_t& skip_subrelease_short_interval_ns() {
  static int64_t value = 0;
  return value;
}
int64_t& skip_subrelease_long_interval_ns() {
  static int64_t value = 0;
  return value;
}

}  // namespace

core::base_internal::SpinLock& UpdateLockForFork() { return update_lock; }

// Zero means that no hard limit is in force: either there is no page allocator yet, or its limit
// is a soft one. A soft limit is hidden here, whatever its size.
uint64_t Parameters::heap_size_hard_limit() {
  const PageAllocator* pages = Static::page_allocator();
  if (pages == nullptr) return 0;
  const auto [limit, is_hard] = pages->limit();
  return is_hard ? limit : 0;
}

void Parameters::set_heap_size_hard_limit(uint64_t value) {
  // The flag is written too, so that reading the flag agrees with the allocator. If that write has
  // already run the setter, the call below repeats the same value; a repeated 0 returns early
  // because the limit is no longer hard.
  core::SetFlag(&FLAGS_pcmalloc_heap_size_hard_limit, value);
  PCMalloc_Internal_SetHeapSizeHardLimit(value);
}

bool Parameters::hpaa_subrelease() { return LoadRelaxed(&hpaa_subrelease_ptr()); }

void Parameters::set_hpaa_subrelease(bool value) {
  core::SetFlag(&FLAGS_hpaa_subrelease, value);
  PCMalloc_Internal_SetHPAASubrelease(value);
}

uint64_t Parameters::background_release_rate() { return LoadRelaxed(&malloc_release_rate()); }

bool Parameters::release_partial_alloc_pages() {
  return LoadRelaxed(&release_pages_in_partial_alloc());
}

core::Duration Parameters::filler_skip_subrelease_interval() {
  return core::Nanoseconds(LoadRelaxed(&skip_subrelease_interval_ns()));
}
core::Duration Parameters::filler_skip_subrelease_short_interval() {
  return core::Nanoseconds(LoadRelaxed(&skip_subrelease_short_interval_ns()));
}
core::Duration Parameters::filler_skip_subrelease_long_interval() {
  return core::Nanoseconds(LoadRelaxed(&skip_subrelease_long_interval_ns()));
}

bool Parameters::separate_allocs_for_few_and_many_objects_spans() {
  // Either experiment is enough. The answer is fixed at the first call, so callers see the same
  // choice for the rest of the process.
  static const bool value =
      IsExperimentActive(
          Experiment::TEST_ONLY_PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS) ||
      IsExperimentActive(Experiment::PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS3);
  return value;
}

int64_t Parameters::max_per_cpu_cache_size() { return LoadRelaxed(&per_cpu_cache_capacity); }

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

using pcmalloc::pcmalloc_internal::LoadRelaxed;
using pcmalloc::pcmalloc_internal::Parameters;
using pcmalloc::pcmalloc_internal::StoreRelaxed;

extern "C" {

void PCMalloc_Internal_SetProfileSamplingRate(size_t value) {
  // The cast keeps the bits, so a value above the int64_t maximum is stored as a negative rate.
  StoreRelaxed(&Parameters::profile_sampling_rate_, static_cast<int64_t>(value));
}
size_t MallocExtension_Internal_GetProfileSamplingRate() {
  return static_cast<size_t>(Parameters::profile_sampling_rate());
}

// Takes the rate itself, not a multiple of the profile sampling rate as the flag does. A later
// change of the profile rate through its setter leaves this value as it was.
void PCMalloc_Internal_SetGuardedSamplingRate(size_t value) {
  StoreRelaxed(&Parameters::guarded_sampling_rate_, static_cast<int64_t>(value));
}
// Signed, unlike the profile getter, because a negative flag value gives a negative rate.
int64_t MallocExtension_Internal_GetGuardedSamplingRate() {
  return Parameters::guarded_sampling_rate();
}

void PCMalloc_Internal_SetImprovedGuardedSampling(bool value) {
  StoreRelaxed(&Parameters::improved_guarded_sampling_, value);
}
bool MallocExtension_Internal_GetImprovedGuardedSampling() {
  return Parameters::improved_guarded_sampling();
}

void PCMalloc_Internal_SetMaxTotalThreadCacheBytes(size_t value) {
  // Lock-free readers use this copy, while ThreadCache keeps its own size, changed under
  // pageheap_lock. A reader can see the new total shortly before the thread caches do.
  StoreRelaxed(&Parameters::max_total_thread_cache_bytes_, static_cast<int64_t>(value));
  pcmalloc::pcmalloc_internal::PageHeapLockHolder h(&pcmalloc::pcmalloc_internal::pageheap_lock);
  pcmalloc::pcmalloc_internal::ThreadCache::set_overall_thread_cache_size(value);
}
size_t MallocExtension_Internal_GetMaxTotalThreadCacheBytes() {
  return static_cast<size_t>(Parameters::max_total_thread_cache_bytes());
}

void PCMalloc_Internal_SetMaxPerCpuCacheSize(int value) {
  // Negative values are stored as they are: -1 widens to a 64-bit -1 and reads back as -1.
  StoreRelaxed(&pcmalloc::pcmalloc_internal::per_cpu_cache_capacity, int64_t{value});
}
int32_t MallocExtension_Internal_GetMaxPerCpuCacheSize() {
  // The narrowing loses nothing, since the default is 1572864 and the setter accepts no more than
  // an int.
  return static_cast<int32_t>(Parameters::max_per_cpu_cache_size());
}

void PCMalloc_Internal_SetPerCpuCachesEnabled(bool value) {
  StoreRelaxed(&Parameters::per_cpu_caches_enabled_, value);
}
bool PCMalloc_Internal_GetPerCpuCachesEnabled() { return Parameters::per_cpu_caches(); }

void PCMalloc_Internal_SetShufflePerCpuCachesEnabled(bool value) {
  StoreRelaxed(&Parameters::shuffle_per_cpu_caches_enabled_, value);
}
bool PCMalloc_Internal_GetShufflePerCpuCachesEnabled() {
  return Parameters::shuffle_per_cpu_caches();
}

// Dynamic slabs can only be switched off by a build hook, which this build does not have.
void PCMalloc_Internal_SetPerCpuCachesDynamicSlabEnabled(bool value) {
  // A false is dropped without a message, and the getter goes on returning true.
  if (value) StoreRelaxed(&Parameters::per_cpu_caches_dynamic_slab_, true);
}
bool PCMalloc_Internal_GetPerCpuCachesDynamicSlabEnabled() {
  return Parameters::per_cpu_caches_dynamic_slab_enabled();
}

void PCMalloc_Internal_SetPeakSamplingHeapGrowthFraction(double value) {
  StoreRelaxed(&Parameters::peak_sampling_heap_growth_fraction_, value);
}
double PCMalloc_Internal_GetPeakSamplingHeapGrowthFraction() {
  return Parameters::peak_sampling_heap_growth_fraction();
}

void PCMalloc_Internal_SetMadviseFree(bool value) { StoreRelaxed(&Parameters::madvise_free_, value); }
bool PCMalloc_Internal_GetMadviseFree() { return Parameters::madvise_free(); }

void PCMalloc_Internal_SetBackgroundReleaseRate(size_t value) {
  StoreRelaxed(&pcmalloc::pcmalloc_internal::malloc_release_rate(), uint64_t{value});
}
size_t MallocExtension_Internal_GetBackgroundReleaseRate() {
  return Parameters::background_release_rate();
}

void PCMalloc_Internal_SetHPAASubrelease(bool value) {
  StoreRelaxed(&pcmalloc::pcmalloc_internal::hpaa_subrelease_ptr(), value);
}
bool PCMalloc_Internal_GetHPAASubrelease() { return Parameters::hpaa_subrelease(); }

void PCMalloc_Internal_SetReleasePartialAllocPagesEnabled(bool value) {
  StoreRelaxed(&pcmalloc::pcmalloc_internal::release_pages_in_partial_alloc(), value);
}
bool PCMalloc_Internal_GetReleasePartialAllocPagesEnabled() {
  return Parameters::release_partial_alloc_pages();
}

void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(core::Duration value) {
  // The conversion drops fractions of a nanosecond, so 7.25 ns is stored as 7.
  StoreRelaxed(&pcmalloc::pcmalloc_internal::skip_subrelease_interval_ns(),
               core::ToInt64Nanoseconds(value));
}
void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseShortInterval(core::Duration value) {
  StoreRelaxed(&pcmalloc::pcmalloc_internal::skip_subrelease_short_interval_ns(),
               core::ToInt64Nanoseconds(value));
}
void PCMalloc_Internal_SetHugePageFillerSkipSubreleaseLongInterval(core::Duration value) {
  StoreRelaxed(&pcmalloc::pcmalloc_internal::skip_subrelease_long_interval_ns(),
               core::ToInt64Nanoseconds(value));
}
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseInterval() {
  return Parameters::filler_skip_subrelease_interval();
}
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseShortInterval() {
  return Parameters::filler_skip_subrelease_short_interval();
}
core::Duration PCMalloc_Internal_GetHugePageFillerSkipSubreleaseLongInterval() {
  return Parameters::filler_skip_subrelease_long_interval();
}

void PCMalloc_Internal_SetHeapSizeHardLimit(uint64_t value) {
  using pcmalloc::pcmalloc_internal::pageheap_lock;
  using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
  using pcmalloc::pcmalloc_internal::Static;
  // Must come first, because the limit is read through the page allocator without a null check.
  pcmalloc::pcmalloc_internal::Static::SlowInitIfNecessary();
  // Held to the end of the function, so that the check of the current limit, the change and the
  // log line of one call are not interleaved with those of another.
  core::base_internal::SpinLockHolder u(&pcmalloc::pcmalloc_internal::update_lock);
  const bool currently_hard = Static::page_allocator()->limit().second;
  // Removing a hard limit that is not there does nothing. Without this return, a 0 would replace a
  // soft limit with the maximum and log a change.
  if (value == 0 && !currently_hard) return;
  // Removal is expressed as the largest possible limit, marked soft, which heap_size_hard_limit()
  // then reports as 0.
  const uint64_t limit = value != 0 ? value : std::numeric_limits<uint64_t>::max();
  {
    // Releases memory down to the new limit at once, or ends the process.
    PageHeapLockHolder l(&pageheap_lock);
    Static::page_allocator()->set_limit(limit, value != 0);
  }
  // Logged after pageheap_lock is released but still under update_lock, so messages appear in the
  // order of the changes. A removal prints 18446744073709551615.
  pcmalloc::pcmalloc_internal::Log(pcmalloc::pcmalloc_internal::kMessageOnly, __FILE__, __LINE__,
                                   "[pcmalloc] set page heap hard limit to", limit, "bytes");
}
uint64_t PCMalloc_Internal_GetHeapSizeHardLimit() { return Parameters::heap_size_hard_limit(); }

// Switches the lifetime-based allocator of the normal-tag back end; Enable refuses what it cannot
// change any more.
void PCMalloc_Internal_SetLifetimeAllocatorOptions(std::string_view value) {
  using pcmalloc::pcmalloc_internal::LifetimePredictionOptions;
  using pcmalloc::pcmalloc_internal::MemoryTag;
  using pcmalloc::pcmalloc_internal::PageAllocator;
  using pcmalloc::pcmalloc_internal::pageheap_lock;
  using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
  using pcmalloc::pcmalloc_internal::Static;
  using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::HugePageAwareAllocator;
  Static::SlowInitIfNecessary();
  PageHeapLockHolder l(&pageheap_lock);
  PageAllocator* pages = Static::page_allocator();
  // The cast below is valid only for the kHpaa algorithm; with another one the options are dropped
  // without a message. The lock is held from this check through Enable.
  if (pages == nullptr || pages->algorithm() != PageAllocator::kHpaa) return;
  static_cast<HugePageAwareAllocator*>(pages->impl(MemoryTag::kNormal))
      ->lifetime_allocator()
      .Enable(LifetimePredictionOptions::FromFlag(value));
}

}  // extern "C"
