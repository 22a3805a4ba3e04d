#include "pcmalloc/malloc_extension.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/sysinfo.h"
#include "core/time/duration.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "pcmalloc/background_actions.h"
#include "pcmalloc/experiments.h"
#include "pcmalloc/global_stats.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/sampled_span_cache.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "pcmalloc/thread_cache.h"
#include "pcmalloc/transfer_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

constinit core::base_internal::SpinLock release_lock;
// What releases gave beyond their requests, counted against the next ones (under release_lock).
size_t extra_bytes_released = 0;

// Addresses at or above this bound are never the allocator's.
constexpr uintptr_t kOwnershipAddressBound = uintptr_t{1} << 48;

// Reports under 10000 bytes get the summary only.
constexpr size_t kDetailedReportMinBytes = 10000;

// Releases at least `bytes` of free memory, less what earlier releases gave beyond their
// requests; returns the bytes released towards this request. `unmet` (when given) receives what
// the page allocator could not release of the request.
size_t ReleaseMemoryForReason(size_t bytes, PageReleaseReason reason, size_t* unmet = nullptr) {
  if (unmet != nullptr) *unmet = 0;
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  core::base_internal::SpinLockHolder r(&release_lock);
  PageHeapLockHolder h(&pageheap_lock);
  if (bytes <= extra_bytes_released) {
    extra_bytes_released -= bytes;
    return 0;
  }
  const size_t request = bytes - extra_bytes_released;
  // Rounding up would wrap for requests within a page of SIZE_MAX ("everything"): round down
  // there, which still asks for more than any heap holds.
  const Length pages = request > SIZE_MAX - kPageSize ? BytesToLengthFloor(request)
                                                      : BytesToLengthCeil(request);
  const size_t released = Static::page_allocator()->ReleaseAtLeastNPages(pages, reason).in_bytes();
  extra_bytes_released = released > request ? released - request : 0;
  if (unmet != nullptr && released < request) *unmet = request - released;
  return std::min(released, request);
}

}  // namespace

core::base_internal::SpinLock& ReleaseLockForFork() { return release_lock; }

MallocExtension::Ownership GetOwnership(const void* p) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  if (address >= kOwnershipAddressBound) return MallocExtension::Ownership::kNotOwnedByAllocator;
  if (!Static::IsInited()) return MallocExtension::Ownership::kNotOwnedByAllocator;
  return Static::pagemap().GetDescriptor(PageIdContaining(p)) != nullptr
             ? MallocExtension::Ownership::kOwnedByAllocator
             : MallocExtension::Ownership::kNotOwnedByAllocator;
}

int64_t StaticBackgroundEnv::NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

void StaticBackgroundEnv::Sleep() { CoreInternalSleepFor(core::Seconds(1)); }

void StaticBackgroundEnv::Nap() { CoreInternalSleepFor(core::Milliseconds(250)); }

// A program that switched the paced release off keeps its free memory at start-up too.
bool StaticBackgroundEnv::StartupRelease() { return Parameters::background_release_rate() > 0; }

bool StaticBackgroundEnv::PerCpuCachesActive() { return Static::CpuCacheActive(); }

void StaticBackgroundEnv::CheckPerCpuUsable() {
  const int32_t id = base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea());
  if (id >= 0) return;
  if (id == -2 || !subtle::percpu::InitFastPerCpu()) {
    Crash(kCrashPlain, __FILE__, __LINE__, "pcmalloc::pcmalloc_internal::subtle::percpu::IsFast()");
  }
}

void StaticBackgroundEnv::ReclaimIdleCpus() { Static::cpu_cache().ReclaimIdleCpus(); }

bool StaticBackgroundEnv::ShuffleEnabled() { return Parameters::shuffle_per_cpu_caches(); }

void StaticBackgroundEnv::ShuffleCpuCaches() { Static::cpu_cache().ShuffleCpuCaches(); }

bool StaticBackgroundEnv::DynamicSlabEnabled() {
  return Parameters::per_cpu_caches_dynamic_slab_enabled();
}

void StaticBackgroundEnv::ResizeSlabIfNeeded() { Static::cpu_cache().ResizeSlabIfNeeded(); }

void StaticBackgroundEnv::PlunderShardedTransferCaches() {
  Static::sharded_transfer_cache().Plunder();
}

void StaticBackgroundEnv::PlunderTransferCaches() {
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) Static::transfer_cache().TryPlunder(c);
}

void StaticBackgroundEnv::ResizeTransferCaches() {
  internal_transfer_cache::ResizeCaches(Static::transfer_cache(), 0);
  internal_transfer_cache::ResizeCaches(Static::transfer_cache(),
                                        static_cast<int>(kNumBaseClasses));
}

uint64_t StaticBackgroundEnv::ReleaseRate() { return Parameters::background_release_rate(); }

void StaticBackgroundEnv::Release(size_t bytes) {
  (void)ReleaseMemoryForReason(bytes, PageReleaseReason::kBackground);
}

// Every free page beyond the cushion: the demand history that paces the background release is
// a few seconds old at start-up and would keep what a starting program has left behind.
void StaticBackgroundEnv::ReleaseFreeBeyond(size_t cushion) {
  size_t free_bytes;
  {
    PageHeapLockHolder h(&pageheap_lock);
    free_bytes = Static::page_allocator()->stats().free_bytes;
  }
  if (free_bytes > cushion) {
    (void)ReleaseMemoryForReason(free_bytes - cushion, PageReleaseReason::kRequested);
  }
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

using pcmalloc::MallocExtension;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::Static;

extern "C" {

size_t PCMalloc_Internal_GetStats(char* buffer, size_t size) {
  Printer out(buffer, size);
  pcmalloc::pcmalloc_internal::DumpStats(
      &out, size < pcmalloc::pcmalloc_internal::kDetailedReportMinBytes ? 1 : 2);
  out.AppendFormatted("\nLow-level allocator stats:\n");
  out.AppendFormatted("Memory Release Failures: %d\n",
                      pcmalloc::pcmalloc_internal::SystemReleaseErrors());
  const size_t required = out.RequiredLength();
  if (required >= size) return required;
  const size_t used = size - out.SpaceRemaining();
  return required + pcmalloc::pcmalloc_internal::GetRegionFactory()->GetStats(
                        core::Span<char>(buffer + used, size - used));
}

void MallocExtension_Internal_GetStats(std::string* text) {
  constexpr int kLargestShift = 21;
  // Starts from the string's own capacity, at least 256 KiB.
  int k = 18;
  if (text->capacity() > 0) k = std::max(k, 63 - __builtin_clzll(text->capacity()));
  for (; k <= kLargestShift; ++k) {
    const size_t length = (size_t{1} << k) - 1;
    text->resize(length);
    const size_t written = PCMalloc_Internal_GetStats(text->data(), length);
    if (written < length) {
      text->resize(written);
      return;
    }
  }
  // Even the largest buffer was too small: the text stays cut at its size.
  text->resize((size_t{1} << kLargestShift) - 1);
}

int MallocExtension_Internal_GetStatsInPbtxt(char* buffer, int size) {
  const size_t n = static_cast<size_t>(std::max(size, 0));
  if (n == 0) return 0;
  Printer out(buffer, n);
  pcmalloc::pcmalloc_internal::DumpStatsInPbtxt(
      &out, n < pcmalloc::pcmalloc_internal::kDetailedReportMinBytes ? 1 : 2);
  const size_t required = out.RequiredLength();
  if (required >= n) return static_cast<int>(std::min<size_t>(required, INT32_MAX));
  const size_t used = n - out.SpaceRemaining();
  size_t extra;
  {
    PageHeapLockHolder h(&pageheap_lock);
    extra = pcmalloc::pcmalloc_internal::GetRegionFactory()->GetStatsInPbtxt(
        core::Span<char>(buffer + used, n - used));
  }
  return static_cast<int>(std::min<size_t>(required + extra, INT32_MAX));
}

bool MallocExtension_Internal_GetNumericProperty(const char* name, size_t length, size_t* value) {
  return pcmalloc::pcmalloc_internal::GetNumericProperty(name, length, value);
}

void MallocExtension_Internal_GetProperties(
    std::map<std::string, MallocExtension::Property>* properties) {
  using namespace pcmalloc::pcmalloc_internal;
  properties->clear();
  PCMallocStats s;
  ExtractPCMallocStats(&s, false);
  const auto put = [properties](const char* name, uint64_t value) {
    (*properties)[name].value = static_cast<size_t>(value);
  };
  put("generic.virtual_memory_used", VirtualMemoryUsed(s));
  put("generic.physical_memory_used", PhysicalMemoryUsed(s));
  put("generic.current_allocated_bytes", InUseByApp(s));
  put("generic.bytes_in_use_by_app", InUseByApp(s));
  put("generic.heap_size", HeapSizeBytes(s.pageheap));
  put("generic.peak_memory_usage", s.peak_sampled_application_bytes);
  put("generic.realized_fragmentation", static_cast<uint64_t>(RealizedFragmentation(s)));
  put("pcmalloc.page_heap_free", s.pageheap.free_bytes);
  put("pcmalloc.pageheap_free_bytes", s.pageheap.free_bytes);
  put("pcmalloc.metadata_bytes", s.metadata_bytes);
  put("pcmalloc.thread_cache_count", s.thread_caches_in_use);
  put("pcmalloc.central_cache_free", s.central_free_list_bytes);
  put("pcmalloc.transfer_cache_free", s.transfer_cache_bytes);
  put("pcmalloc.cpu_free", s.per_cpu_cache_bytes);
  put("pcmalloc.sharded_transfer_cache_free", s.sharded_transfer_cache_bytes);
  put("pcmalloc.per_cpu_caches_active", Static::CpuCacheActive() ? 1 : 0);
  put("pcmalloc.current_total_thread_cache_bytes", s.per_thread_cache_bytes);
  put("pcmalloc.thread_cache_free", s.per_thread_cache_bytes);
  put("pcmalloc.local_bytes", LocalBytes(s));
  // Values read under the page heap lock are stored after it is dropped: storing one inserts into
  // the map, and an allocation that reaches the page heap under its own lock never returns.
  size_t max_thread_cache_bytes;
  uint64_t page_algorithm;
  {
    PageHeapLockHolder h(&pageheap_lock);
    max_thread_cache_bytes = ThreadCache::overall_thread_cache_size();
    page_algorithm = static_cast<uint64_t>(Static::page_allocator()->algorithm());
  }
  put("pcmalloc.max_total_thread_cache_bytes", max_thread_cache_bytes);
  put("pcmalloc.pageheap_unmapped_bytes", s.pageheap.unmapped_bytes);
  put("pcmalloc.page_heap_unmapped", s.pageheap.unmapped_bytes + s.arena.bytes_nonresident);
  put("pcmalloc.sampled_norvik_context", s.sampled_objects_norvik_size);
  put("pcmalloc.sampled_norvik_no_context", s.sampled_objects_no_norvik_size);
  put("pcmalloc.sampled_internal_fragmentation",
      static_cast<uint64_t>(
          Static::sampled_totals().fragmentation()));
  put("pcmalloc.page_algorithm", page_algorithm);
  put("pcmalloc.external_fragmentation_bytes", ExternalBytes(s));
  put("pcmalloc.required_bytes", RequiredBytes(s));
  put("pcmalloc.slack_bytes", SlackBytes(s.pageheap));
  const std::pair<size_t, bool> limit = Static::page_allocator()->limit();
  constexpr uint64_t kNoLimit = std::numeric_limits<size_t>::max();
  put("pcmalloc.hard_usage_limit_bytes", limit.second ? limit.first : kNoLimit);
  put("pcmalloc.desired_usage_limit_bytes", limit.second ? kNoLimit : limit.first);
  put("pcmalloc.limit_hits", static_cast<uint64_t>(Static::page_allocator()->limit_hits()));
  put("pcmalloc.successful_shrinks_after_limit_hit",
      static_cast<uint64_t>(Static::page_allocator()->successful_shrinks_after_limit_hit()));
  pcmalloc::WalkExperiments([properties](std::string_view name, bool active) {
    std::string key = "pcmalloc.experiment.";
    key.append(name);
    (*properties)[key].value = active ? 1 : 0;
  });
}

size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes) {
  using pcmalloc::pcmalloc_internal::PageReleaseReason;
  using pcmalloc::pcmalloc_internal::ReleaseMemoryForReason;
  size_t unmet = 0;
  const size_t released = ReleaseMemoryForReason(bytes, PageReleaseReason::kRequested, &unmet);
  if (unmet == 0) return released;
  // The free pages did not cover the request. Objects idle in the transfer caches keep their
  // spans (and so whole huge pages) from the page allocator, and only the background thread's
  // plunder would ever return them: an explicit release hands them back to the central free
  // lists, which return the spans they complete, gives back the runs kept for sampled objects,
  // and releases the rest from those. The background release (a small steady amount) leaves the
  // transfer caches to the plunder.
  Static::sharded_transfer_cache().FlushAll();
  Static::transfer_cache().FlushAll();
  pcmalloc::pcmalloc_internal::FlushSampledSpanCache();
  const size_t asked = unmet;
  const size_t from_spans = ReleaseMemoryForReason(asked, PageReleaseReason::kRequested, &unmet);
  if (unmet == 0) return released + from_spans;
  // Still short: the spans that kept a live object keep the rest of their pages too. Those of
  // the free objects inside them go back as well (a span's free objects of the larger classes
  // hold nothing), which is what is left to give once a program has freed most of its blocks.
  size_t from_objects = 0;
  for (int c = 1; c < static_cast<int>(pcmalloc::pcmalloc_internal::kNumClasses); ++c) {
    from_objects += Static::transfer_cache().central_freelist(c).ReleaseFreeObjectPages();
  }
  return released + from_spans + std::min(from_objects, unmet);
}

size_t MallocExtension_Internal_ReleaseCpuMemory(int cpu) {
  // A CPU number the cache has no record for releases nothing (instead of failing a check).
  if (cpu < 0 || cpu >= core::base_internal::NumCPUs()) return 0;
  const int32_t id =
      base::subtle::percpu::RseqCpuId(pcmalloc::pcmalloc_internal::subtle::percpu::CurrentArea());
  if (id == -2) return 0;
  if (id < 0 && !pcmalloc::pcmalloc_internal::subtle::percpu::InitFastPerCpu()) return 0;
  if (!Static::CpuCacheActive()) return 0;
  return Static::cpu_cache().Reclaim(cpu);
}

void MallocExtension_Internal_GetMemoryLimit(MallocExtension::MemoryLimit* limit) {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  const std::pair<size_t, bool> current = Static::page_allocator()->limit();
  limit->limit = current.first;
  limit->hard = current.second;
}

void MallocExtension_Internal_SetMemoryLimit(const MallocExtension::MemoryLimit* limit) {
  using pcmalloc::pcmalloc_internal::Parameters;
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  if (limit->hard) {
    Parameters::set_heap_size_hard_limit(limit->limit);
    return;
  }
  Parameters::set_heap_size_hard_limit(0);
  PageHeapLockHolder h(&pageheap_lock);
  Static::page_allocator()->set_limit(limit->limit, false);
}

int MallocExtension_Internal_GetOwnership(const void* p) {
  return static_cast<int>(pcmalloc::pcmalloc_internal::GetOwnership(p));
}

pcmalloc::AddressRegionFactory* MallocExtension_Internal_GetRegionFactory() {
  PageHeapLockHolder h(&pageheap_lock);
  return pcmalloc::pcmalloc_internal::GetRegionFactory();
}

void MallocExtension_Internal_SetRegionFactory(pcmalloc::AddressRegionFactory* factory) {
  PageHeapLockHolder h(&pageheap_lock);
  pcmalloc::pcmalloc_internal::SetRegionFactory(factory);
}

void MallocExtension_Internal_ProcessBackgroundActions() {
  using pcmalloc::pcmalloc_internal::BackgroundActions;
  using pcmalloc::pcmalloc_internal::StaticBackgroundEnv;
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  pcmalloc::pcmalloc_internal::ThreadCache::BecomeIdle();
  StaticBackgroundEnv env;
  BackgroundActions<StaticBackgroundEnv> actions(&env);
  while (true) actions.Pass();
}

}  // extern "C"
