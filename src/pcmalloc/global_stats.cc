/*
 * Takes a snapshot of the allocator's memory counters and turns it into a text report, a
 * protobuf-text report or single named numbers. ExtractStats fills a PCMallocStats, and small
 * arithmetic functions derive totals from that struct without going back to the allocator. Both
 * dump functions start from such a snapshot and add per-class detail from level 2 up, while
 * GetNumericProperty reads cheap properties directly and takes a snapshot for the rest. The
 * counters are read at different moments, with pageheap_lock held for one stretch, so they can
 * disagree slightly. Asking for statistics may also initialize the allocator or register the
 * calling thread.
 */
#include "pcmalloc/global_stats.h"

#include <sched.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/sysinfo.h"
#include "core/time/duration.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "pcmalloc/experiments.h"
#include "pcmalloc/internal/memory_stats.h"
#include "pcmalloc/internal/mincore.h"
#include "pcmalloc/internal/percpu.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/guarded_page_allocator.h"
#include "pcmalloc/peak_heap_tracker.h"
#include "pcmalloc/sampled_span_cache.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"
#include "pcmalloc/thread_cache.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr char kStatsSeparator[] = "------------------------------------------------\n";

// Converts for display only, so the loss of precision in double does not reach the byte counts;
// 1572864 bytes becomes 1.5.
double StatsMiB(uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerMiB; }

// Unsigned subtraction that stops at zero. The operands often come from counters read at different
// moments, so b can briefly exceed a; a plain a - b would then wrap to a number near 2^64. For
// example (10, 4) gives 6 and (4, 10) gives 0.
uint64_t SubtractOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Whether the per-CPU caches serve allocations and the calling thread can read them: a thread
// that has not yet registered its restartable-sequence area does so now and gives up its
// per-thread cache; one whose registration failed cannot.
bool PerCpuCachesUsableHere() {
  // With the per-CPU caches inactive the thread's registration is left alone, so asking for
  // statistics does not register it needlessly.
  if (!Static::CpuCacheActive()) return false;
  // A value of zero or more is a CPU number, which means this thread is already registered. Of the
  // negative values, -2 is final and returns false, while the others lead to a registration
  // attempt below.
  const int32_t id = base::subtle::percpu::RseqCpuId(subtle::percpu::CurrentArea());
  if (id >= 0) return true;
  if (id == -2) return false;
  if (!subtle::percpu::InitFastPerCpu()) return false;
  // Runs only after registration has succeeded. A thread whose attempt fails returns earlier and
  // keeps its per-thread cache, which it still needs to serve its allocations.
  ThreadCache::BecomeIdle();
  return true;
}

// Bytes of objects in the built shards of the sharded transfer caches.
uint64_t ShardedTransferCacheBytes() {
  return Static::sharded_transfer_cache().TotalBytes();
}

// Copies the list into a local array and uses the number of entries that Traverse reports. The
// array has the list's maximum capacity, so the copy cannot cut the count short.
template <typename T>
int CountInstalledHooks(const core::base_internal::malloc_hook_internal::HookList<T>& list) {
  // Stack storage, so counting the hooks makes no allocation of its own.
  T hooks[core::base_internal::malloc_hook_internal::kHookListMaxValues];
  return list.Traverse(hooks, core::base_internal::malloc_hook_internal::kHookListMaxValues);
}

// Numbers of hooks by kind, shared by both report formats. The new and delete counts each merge
// two lists, the current one and the legacy one; the sampled counts come from one list each.
struct HookCounts {
  int new_hooks;
  int delete_hooks;
  int sampled_new_hooks;
  int sampled_delete_hooks;
};

// The four lists groups are counted one after another, so a hook added or removed meanwhile may
// show up in one count and not in another.
HookCounts InstalledHookCounts() {
  namespace mh = core::base_internal::malloc_hook_internal;
  // The initializers are positional and must stay in the order of the fields in HookCounts; since
  // all four are int, a swap would compile without complaint.
  return HookCounts{
      CountInstalledHooks(mh::new_hooks_) + CountInstalledHooks(mh::legacy_new_hooks_),
      CountInstalledHooks(mh::delete_hooks_) + CountInstalledHooks(mh::legacy_delete_hooks_),
      CountInstalledHooks(mh::sampled_new_hooks_),
      CountInstalledHooks(mh::sampled_delete_hooks_)};
}

// CPUs in the process's affinity mask; 0 when it cannot be read.
int AllowedCpuCount() {
  // A fixed-size mask. The call fails when the kernel's own mask is larger than this type, and the
  // function then gives 0 instead of a partial count.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

}  // namespace

// Application memory is not counted directly: it is what remains of the page heap's system bytes
// once free, unmapped and cached bytes are taken away. With 100 system bytes, 20 free, 10 unmapped
// and 5 in caches the result is 65. Rounding up to a size class therefore counts as application
// use. Metadata is not subtracted because it is not part of system_bytes.
uint64_t InUseByApp(const PCMallocStats& s) {
  return SubtractOrZero(s.pageheap.system_bytes,
                        s.pageheap.free_bytes + s.pageheap.unmapped_bytes +
                            s.central_free_list_bytes + s.transfer_cache_bytes +
                            s.per_cpu_cache_bytes + s.sharded_transfer_cache_bytes +
                            s.per_thread_cache_bytes);
}

// Adds the metadata arena's parts to the page heap's system bytes, as the two are accounted
// separately. Unmapped pages stay included, since they still occupy address space.
uint64_t VirtualMemoryUsed(const PCMallocStats& s) {
  return s.pageheap.system_bytes + s.metadata_bytes + s.arena.bytes_unallocated +
         s.arena.bytes_unavailable + s.arena.bytes_nonresident;
}

// Address space without physical backing, from both the page heap and the metadata arena. Both
// terms are also contained in VirtualMemoryUsed, which is what lets PhysicalMemoryUsed subtract
// this sum.
uint64_t UnmappedBytes(const PCMallocStats& s) {
  return s.pageheap.unmapped_bytes + s.arena.bytes_nonresident;
}

// Works by subtraction: 200 virtual bytes with 30 unmapped give 170. Pages that were swapped out
// are still included, because the allocator counts what it has not released, not what is resident.
uint64_t PhysicalMemoryUsed(const PCMallocStats& s) {
  return SubtractOrZero(VirtualMemoryUsed(s), UnmappedBytes(s));
}

// Physical use without the page heap's free pages, which could be returned to the system. Objects
// sitting in the caches stay counted, so this is more than the application's own use.
uint64_t RequiredBytes(const PCMallocStats& s) {
  return SubtractOrZero(PhysicalMemoryUsed(s), s.pageheap.free_bytes);
}

// What the allocator holds beyond the application's objects: cached objects, free pages and
// metadata. Unmapped and non-resident bytes are left out because they cost address space but no
// memory.
uint64_t ExternalBytes(const PCMallocStats& s) {
  return s.central_free_list_bytes + s.pageheap.free_bytes + s.per_cpu_cache_bytes +
         s.sharded_transfer_cache_bytes + s.transfer_cache_bytes + s.per_thread_cache_bytes +
         s.metadata_bytes + s.arena.bytes_unavailable + s.arena.bytes_unallocated;
}

// Cached bytes held close to the threads or CPUs. The sharded transfer caches count as local here,
// whereas the plain transfer cache and the central lists do not.
uint64_t LocalBytes(const PCMallocStats& s) {
  return s.per_cpu_cache_bytes + s.per_thread_cache_bytes + s.sharded_transfer_cache_bytes;
}

// Page heap memory that is still backed, whether in use or free: 100 system bytes with 30 unmapped
// give 70.
uint64_t HeapSizeBytes(const BackingStats& s) {
  return SubtractOrZero(s.system_bytes, s.unmapped_bytes);
}

// Page heap memory that holds no spans in use, backed or not: 30 unmapped and 20 free give 50. It
// overlaps with HeapSizeBytes in the free part, so the two do not add up to system_bytes.
uint64_t SlackBytes(const BackingStats& s) { return s.unmapped_bytes + s.free_bytes; }

// Percentage by which the backed memory at peak exceeded the sampled estimate of application
// demand: 150 backed against 120 estimated gives 30 / 120, or 25.0.
double RealizedFragmentation(const PCMallocStats& s) {
  const uint64_t estimate = s.peak_sampled_application_bytes;
  // An estimate of zero would divide by zero. One above the backed bytes, possible because it
  // comes from sampling, would wrap the unsigned subtraction below; both cases report no
  // fragmentation.
  if (estimate == 0 || estimate > s.peak_backed_bytes) return 0.0;
  return static_cast<double>(s.peak_backed_bytes - estimate) / static_cast<double>(estimate) *
         100.0;
}

// Fills r in stages: per-class lists first, then everything under pageheap_lock, then residence
// and per-CPU figures without it. The four pointers after r are optional and may be null;
// class_count and span_stats need room for kNumClasses entries. With report_residence, the pagemap
// and per-CPU slabs enter metadata_bytes by their resident size rather than their full size.
void ExtractStats(PCMallocStats* r, uint64_t* class_count, SpanStats* span_stats,
                  SmallSpanStats* small_spans, LargeSpanStats* large_spans,
                  bool report_residence) {
  // Statistics may be requested before the first allocation; the size map and caches read below
  // need to be set up first.
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  r->central_free_list_bytes = 0;
  r->transfer_cache_bytes = 0;
  // Decided once, before the loop, because the check can register this thread and empty its
  // per-thread cache. The same answer is used again for the per-CPU totals, so class_count and
  // those totals agree on whether the CPU caches are included.
  const bool per_cpu_usable = class_count != nullptr && PerCpuCachesUsableHere();
  // No lock is held across this loop, so objects moving between the lists meanwhile can be counted
  // twice or missed.
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) {
    const uint64_t size = Static::sizemap().class_to_size(static_cast<size_t>(c));
    const CentralFreeListBacking& central = Static::transfer_cache().central_freelist(c);
    const uint64_t central_objects = central.length();
    const uint64_t transfer_objects = Static::transfer_cache().cache(c).GetStats().used;
    // Free objects are turned into bytes by class size, and the central list also adds its own
    // overhead. For 64-byte objects, 10 in the central list with 100 bytes of overhead and 5 in
    // the transfer cache add 740 and 320.
    r->central_free_list_bytes += size * central_objects + central.OverheadBytes();
    r->transfer_cache_bytes += size * transfer_objects;
    if (class_count != nullptr) {
      // Assigns rather than adds, so the caller can pass an uninitialized array. Per-CPU objects
      // are added next, and the thread caches get their turn under the lock further down.
      class_count[c] = transfer_objects + central_objects;
      // Class 0 is not looked up in the CPU cache; the reports that use class_count also start at
      // class 1.
      if (per_cpu_usable && c != 0) {
        class_count[c] += Static::cpu_cache().CachedObjects(static_cast<size_t>(c));
      }
    }
    if (span_stats != nullptr) {
      SpanStats& s = span_stats[c];
      const uint64_t per_span = central.objects_per_span();
      // A class with no objects per span has no spans to describe. Its entry is still cleared,
      // because the caller's array may hold garbage.
      if (per_span == 0) {
        s = SpanStats{};
      } else {
        s.num_spans_requested = central.spans_requested();
        s.num_spans_returned = central.spans_returned();
        // Objects that fit in the spans now held: 128 per span with 10 requested and 4 returned
        // gives 128 * 6 = 768. The two counters are read separately, hence the clamped
        // subtraction.
        s.obj_capacity = per_span * SubtractOrZero(s.num_spans_requested, s.num_spans_returned);
      }
    }
  }

  // Must be zeroed before the call below, which receives it by pointer together with class_count.
  r->per_thread_cache_bytes = 0;
  {
    // Held over the thread cache list, the metadata allocators, the page allocator and the arena,
    // so that these figures belong to one moment. Slow work such as residence queries is kept out
    // of this block.
    PageHeapLockHolder h(&pageheap_lock);
    // class_count may be null here, when the caller wants totals only. Otherwise the loop above
    // has already set each entry.
    ThreadCache::GetThreadStats(&r->per_thread_cache_bytes, class_count);
    // For this and the three allocators after it, in_use is the number of live objects and total
    // the number created. The text report multiplies the latter by the object size to show the
    // memory behind them.
    const auto thread_caches = Static::threadcache_allocator().stats();
    r->thread_caches_in_use = thread_caches.in_use;
    r->thread_caches_created = thread_caches.total;
    const auto spans = Static::span_allocator().stats();
    r->spans_in_use = spans.in_use;
    r->spans_created = spans.total;
    const auto samples = Static::sampledallocation_allocator().stats();
    r->sampled_allocations_in_use = samples.in_use;
    r->sampled_allocations_created = samples.total;
    const auto linked = Static::linked_sample_allocator().stats();
    r->linked_samples_in_use = linked.in_use;
    r->linked_samples_created = linked.total;
    r->metadata_bytes = Static::metadata_bytes();
    r->pagemap_bytes = Static::pagemap().bytes();
    // The copy in r is adjusted right afterwards, not the page allocator's own figures. Without
    // the adjustment InUseByApp would take the cached sample runs for application memory, as it
    // derives its result by subtraction.
    r->pageheap = Static::page_allocator()->stats();
    // The runs that the sampled-span cache keeps are free pages held for the next samples.
    r->pageheap.free_bytes += sampled_span_cache().bytes();
    // Both peak values are taken from one PeakStats, so RealizedFragmentation compares numbers
    // that belong together.
    const PageAllocator::PeakStats peak = Static::page_allocator()->peak_stats();
    r->peak_backed_bytes = peak.backed_bytes;
    r->peak_sampled_application_bytes = peak.sampled_application_bytes;
    // Optional breakdowns by span length, read under the same lock as the page heap totals they
    // refine.
    if (small_spans != nullptr) Static::page_allocator()->GetSmallSpanStats(small_spans);
    if (large_spans != nullptr) Static::page_allocator()->GetLargeSpanStats(large_spans);
    const Arena& arena = Static::arena();
    // The spare block Reserve took is the arena's too, not yet handed out.
    r->arena = ArenaStats{arena.bytes_allocated, arena.bytes_unallocated + arena.spare_bytes,
                          arena.bytes_unavailable, arena.bytes_nonresident, arena.blocks};
    if (!report_residence) r->metadata_bytes += arena.bytes_nonresident;
  }
  r->sampled_objects_norvik_size = static_cast<uint64_t>(
      Static::sampled_totals().norvik_size());
  r->sampled_objects_no_norvik_size = static_cast<uint64_t>(
      Static::sampled_totals().no_norvik_size());

  // Runs after pageheap_lock has been released, because asking for the residence of a large range
  // takes time and would hold up other threads.
  if (report_residence) {
    r->pagemap_root_resident_bytes =
        MInCore::residence(const_cast<void*>(Static::pagemap().RootAddress()),
                           Static::pagemap().RootBytes());
    // Replaces the pagemap's full size with the resident part of its root. Metadata of 50 with a
    // pagemap of 40 and 3 resident becomes 13. Adding before subtracting keeps the intermediate
    // value from dropping below zero.
    r->metadata_bytes = r->metadata_bytes + r->pagemap_root_resident_bytes - r->pagemap_bytes;
  } else {
    r->pagemap_root_resident_bytes = 0;
  }

  // Cleared up front so that these fields read as zero, not as leftovers, when the per-CPU caches
  // are inactive or this thread cannot read them.
  r->per_cpu_cache_bytes = 0;
  r->sharded_transfer_cache_bytes = 0;
  r->per_cpu_slab_bytes = 0;
  r->per_cpu_slab_resident_bytes = 0;
  // Reuses the earlier answer when class_count was requested; otherwise the check has not been
  // made yet and happens now.
  if (class_count != nullptr ? per_cpu_usable : PerCpuCachesUsableHere()) {
    auto& cache = Static::cpu_cache();
    r->per_cpu_cache_bytes = cache.TotalUsedBytes();
    // Counted only along with the per-CPU caches; in the other case the field stays at zero.
    r->sharded_transfer_cache_bytes = ShardedTransferCacheBytes();
    if (report_residence) {
      // Each CPU owns a slab of 2^shift bytes: 8 CPUs with a shift of 18 give 2 MiB. NumCPUs is
      // widened to 64 bits before the shift, which could overflow an int on large machines.
      r->per_cpu_slab_bytes = static_cast<uint64_t>(core::base_internal::NumCPUs())
                              << cache.slab().shift();
      r->per_cpu_slab_resident_bytes =
          MInCore::residence(cache.slab().slabs(), r->per_cpu_slab_bytes);
      // The same exchange as for the pagemap: full slab size out, resident part in.
      r->metadata_bytes =
          r->metadata_bytes + r->per_cpu_slab_resident_bytes - r->per_cpu_slab_bytes;
    }
  }
}

// Totals only. With the optional outputs null, the per-class counts and span breakdowns are
// skipped, though the loop over the classes still runs to add up the cached bytes.
void ExtractPCMallocStats(PCMallocStats* stats, bool report_residence) {
  ExtractStats(stats, nullptr, nullptr, nullptr, nullptr, report_residence);
}

// Writes the human-readable report. Below level 2 it ends after the totals; from level 2 it adds
// per-class tables, the details of each cache and the parameters.
void DumpStats(Printer* out, int level) {
  PCMallocStats stats;
  uint64_t class_count[kNumClasses];
  SpanStats span_stats[kNumClasses];
  // The two arrays are filled only in the first branch. In the other they stay uninitialized, and
  // the return for lower levels further down keeps them from being read.
  if (level >= 2) {
    ExtractStats(&stats, class_count, span_stats, nullptr, nullptr, true);
  } else {
    ExtractPCMallocStats(&stats, true);
  }

  // Derived once from the same snapshot so that the printed column adds up: application bytes plus
  // the cache, metadata and arena rows equal the physical total, and adding the unmapped bytes
  // gives the virtual total. This holds as long as no subtraction was clamped to zero.
  const uint64_t in_use = InUseByApp(stats);
  const uint64_t physical = PhysicalMemoryUsed(stats);
  const uint64_t unmapped = UnmappedBytes(stats);
  const uint64_t virtual_bytes = VirtualMemoryUsed(stats);

  out->AppendFormatted("%s", "Statistics of the process's memory allocator, all sizes in bytes.\n");
  // The arguments follow the rows in order, usually the raw count and then the same count in MiB.
  // For rows that say "created", the MiB value is the count times the size of the object. A row
  // added here needs its arguments at the same position.
  out->AppendFormatted(
      "------------------------------------------------\n"
      "MALLOC:   %12u (%7.1f MiB) Bytes in use by application\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in page heap freelist\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in central cache freelist\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in per-CPU cache freelist\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in Sharded cache freelist\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in transfer cache freelist\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in thread cache freelists\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in malloc metadata\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in malloc metadata Arena unallocated\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes in malloc metadata Arena unavailable\n"
      "MALLOC:   ------------\n"
      "MALLOC: = %12u (%7.1f MiB) Actual memory used (physical + swap)\n"
      "MALLOC: + %12u (%7.1f MiB) Bytes released to OS (aka unmapped)\n"
      "MALLOC:   ------------\n"
      "MALLOC: = %12u (%7.1f MiB) Virtual address space used\n"
      "MALLOC:\n"
      "MALLOC:   %12u               Spans in use\n"
      "MALLOC:   %12u (%7.1f MiB) Spans created\n"
      "MALLOC:   %12u               Thread heaps in use\n"
      "MALLOC:   %12u (%7.1f MiB) Thread heaps created\n"
      "MALLOC:   %12u               Stack traces in use\n"
      "MALLOC:   %12u (%7.1f MiB) Stack traces created\n"
      "MALLOC:   %12u               Table buckets in use\n"
      "MALLOC:   %12u (%7.1f MiB) Table buckets created\n"
      "MALLOC:   %12u (%7.1f MiB) Pagemap bytes used\n"
      "MALLOC:   %12u (%7.1f MiB) Pagemap root resident bytes\n"
      "MALLOC:   %12u (%7.1f MiB) per-CPU slab bytes used\n"
      "MALLOC:   %12u (%7.1f MiB) per-CPU slab resident bytes\n"
      "MALLOC:   %12u (%7.1f MiB) malloc metadata Arena non-resident bytes\n"
      "MALLOC:   %12u (%7.1f MiB) Actual memory used at peak\n"
      "MALLOC:   %12u (%7.1f MiB) Estimated in-use at peak\n"
      "MALLOC:   %12.4f               Realized fragmentation (%%)\n"
      "MALLOC:   %12u               Pcmalloc page size\n"
      "MALLOC:   %12u               Pcmalloc hugepage size\n"
      "MALLOC:   %12u               CPUs Allowed in Mask\n"
      "MALLOC:   %12u               Arena blocks\n",
      in_use, StatsMiB(in_use), stats.pageheap.free_bytes, StatsMiB(stats.pageheap.free_bytes),
      stats.central_free_list_bytes, StatsMiB(stats.central_free_list_bytes),
      stats.per_cpu_cache_bytes, StatsMiB(stats.per_cpu_cache_bytes),
      stats.sharded_transfer_cache_bytes, StatsMiB(stats.sharded_transfer_cache_bytes),
      stats.transfer_cache_bytes, StatsMiB(stats.transfer_cache_bytes),
      stats.per_thread_cache_bytes, StatsMiB(stats.per_thread_cache_bytes), stats.metadata_bytes,
      StatsMiB(stats.metadata_bytes), stats.arena.bytes_unallocated,
      StatsMiB(stats.arena.bytes_unallocated), stats.arena.bytes_unavailable,
      StatsMiB(stats.arena.bytes_unavailable), physical, StatsMiB(physical), unmapped,
      StatsMiB(unmapped), virtual_bytes, StatsMiB(virtual_bytes), stats.spans_in_use,
      stats.spans_created, StatsMiB(stats.spans_created * sizeof(Span)),
      stats.thread_caches_in_use, stats.thread_caches_created,
      StatsMiB(stats.thread_caches_created * sizeof(ThreadCache)),
      stats.sampled_allocations_in_use, stats.sampled_allocations_created,
      StatsMiB(stats.sampled_allocations_created * sizeof(SampledAllocation)),
      stats.linked_samples_in_use, stats.linked_samples_created,
      StatsMiB(stats.linked_samples_created * sizeof(StackTraceTable::LinkedSample)), stats.pagemap_bytes,
      StatsMiB(stats.pagemap_bytes), stats.pagemap_root_resident_bytes,
      StatsMiB(stats.pagemap_root_resident_bytes), stats.per_cpu_slab_bytes,
      StatsMiB(stats.per_cpu_slab_bytes), stats.per_cpu_slab_resident_bytes,
      StatsMiB(stats.per_cpu_slab_resident_bytes), stats.arena.bytes_nonresident,
      StatsMiB(stats.arena.bytes_nonresident), stats.peak_backed_bytes,
      StatsMiB(stats.peak_backed_bytes), stats.peak_sampled_application_bytes,
      StatsMiB(stats.peak_sampled_application_bytes), RealizedFragmentation(stats),
      uint64_t{kPageSize}, uint64_t{kHugePageSize}, AllowedCpuCount(), stats.arena.blocks);

  out->AppendFormatted("MALLOC EXPERIMENTS:");
  // The callback appends one name=value pair per experiment, so the whole list lands on a single
  // line that is closed afterwards.
  WalkExperiments([out](std::string_view name, bool active) {
    out->AppendFormatted(" %s=%s", std::string_view(name), active ? "1" : "0");
  });
  out->AppendFormatted("\n");

  const HookCounts hooks = InstalledHookCounts();
  out->AppendFormatted("MALLOC HOOKS: NEW=%d DELETE=%d SAMPLED_NEW=%d SAMPLED_DELETE=%d\n",
                       hooks.new_hooks, hooks.delete_hooks, hooks.sampled_new_hooks,
                       hooks.sampled_delete_hooks);
  // These come from the live sampling counters and the peak tracker, not from the snapshot above,
  // so they may be slightly newer.
  out->AppendFormatted(
      "MALLOC SAMPLED PROFILES: %zu bytes (current), %zu bytes (internal fragmentation), %zu bytes "
      "(peak), %zu count (total)\n",
      static_cast<size_t>(Static::sampled_totals().objects_size()),
      static_cast<size_t>(
          Static::sampled_totals().fragmentation()),
      static_cast<size_t>(peak_heap_tracker().CurrentPeakSize()),
      static_cast<size_t>(Static::sampled_totals().count()));

  MemoryStats memory;
  // Process-wide numbers can be unavailable; the section is then left out rather than printed with
  // zeros. They include memory that this allocator did not provide, so they need not match the
  // totals above.
  if (GetMemoryStats(&memory)) {
    out->AppendFormatted(
        "\nTotal process stats (inclusive of non-malloc sources):\n"
        "TOTAL: %12u (%7.1f MiB) Bytes resident (physical memory used)\n"
        "TOTAL: %12u (%7.1f MiB) Bytes mapped (virtual memory used)\n",
        static_cast<uint64_t>(memory.rss), StatsMiB(static_cast<uint64_t>(memory.rss)),
        static_cast<uint64_t>(memory.vss), StatsMiB(static_cast<uint64_t>(memory.vss)));
  }
  out->AppendFormatted(
      "------------------------------------------------\n"
      "Call ReleaseMemoryToSystem() to release freelist memory to the OS (via madvise()).\n"
      "Bytes released to the OS take up virtual address space but no physical memory.\n");
  // Everything below reads the per-class arrays or prints component details, which lower levels
  // neither collect nor want.
  if (level < 2) return;

  out->AppendFormatted("%s", kStatsSeparator);
  out->AppendFormatted("Total size of freelists for per-thread and per-CPU caches,\n");
  out->AppendFormatted("transfer cache, and central cache, as well as number of\n");
  out->AppendFormatted("live pages, returned/requested spans by size class\n");
  out->AppendFormatted("%s", kStatsSeparator);
  uint64_t cumulative = 0;
  // Starts at class 1, matching the CPU cache lookup in ExtractStats, which leaves out class 0.
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    // Once the output buffer is full, further rows would be formatted for nothing.
    if (out->SpaceRemaining() == 0) break;
    const uint64_t size = Static::sizemap().class_to_size(static_cast<size_t>(c));
    // Free objects of this class in the central, transfer, thread and usable per-CPU caches, as
    // bytes: 2048 objects of 1024 bytes are 2.0 MiB. The cumulative column sums this over the
    // classes printed so far.
    const uint64_t bytes = class_count[c] * size;
    cumulative += bytes;
    const SpanStats& s = span_stats[c];
    // Spans still held times pages per span: 10 requested, 4 returned and 2 pages each give 12
    // live pages. The return ratio for the same numbers is 4 / 10, printed as 0.4000.
    const uint64_t live_pages = SubtractOrZero(s.num_spans_requested, s.num_spans_returned) *
                                Static::sizemap().class_to_pages(static_cast<size_t>(c));
    // A class that never requested a span would otherwise divide zero by zero and print a NaN.
    const double ratio = s.num_spans_requested == 0
                             ? 0.0
                             : static_cast<double>(s.num_spans_returned) /
                                   static_cast<double>(s.num_spans_requested);
    out->AppendFormatted(
        "class %3d [ %8zu bytes ] : %8u objs; %5.1f MiB; %6.1f cum MiB; %8u live pages; spans: "
        "%10zu ret / %10zu req = %5.4f;\n",
        c, size, class_count[c], StatsMiB(bytes), StatsMiB(cumulative), live_pages,
        s.num_spans_returned, s.num_spans_requested, ratio);
  }
  if (out->SpaceRemaining() != 0) out->AppendFormatted("%s", kStatsSeparator);

  out->AppendFormatted("Central cache freelist: Span utilization histogram\n");
  out->AppendFormatted("Non-cumulative number of spans with allocated objects < N\n");
  out->AppendFormatted("%s", kStatsSeparator);
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    // Each central list prints its own histogram and is told its class number and object size for
    // the label.
    Static::transfer_cache().central_freelist(c).PrintSpanUtilStats(
        out, c, Static::sizemap().class_to_size(static_cast<size_t>(c)));
  }
  Static::transfer_cache().Print(out);
  Static::sharded_transfer_cache().Print(out);
  // Checked again at this point because the CPU cache may only be read by a registered thread; a
  // thread that cannot be registered simply gets no section.
  if (PerCpuCachesUsableHere()) Static::cpu_cache().Print(out);
  Static::page_allocator()->Print(out, MemoryTag::kNormal);
  Static::page_allocator()->Print(out, MemoryTag::kSampled);
  Static::page_allocator()->Print(out, MemoryTag::kCold);
  guardedpage_allocator().Print(out);

  // The pair holds the limit in bytes and whether it is a hard one. A soft limit is printed
  // without a marker.
  const std::pair<size_t, bool> limit = Static::page_allocator()->limit();
  out->AppendFormatted("PARAMETER desired_usage_limit_bytes %u %s\n", uint64_t{limit.first},
                       limit.second ? "(hard)" : "");
  out->AppendFormatted("Number of times limit was hit: %lld\n",
                       Static::page_allocator()->limit_hits());
  out->AppendFormatted("Number of times memory shrank below limit: %lld\n",
                       Static::page_allocator()->successful_shrinks_after_limit_hit());

  // The settings in force when the report is written, shown next to the figures they influence.
  // Flags are printed as 0 or 1.
  out->AppendFormatted("PARAMETER pcmalloc_per_cpu_caches %d\n",
                       Parameters::per_cpu_caches() ? 1 : 0);
  out->AppendFormatted("PARAMETER pcmalloc_max_per_cpu_cache_size %d\n",
                       Parameters::max_per_cpu_cache_size());
  out->AppendFormatted("PARAMETER pcmalloc_max_total_thread_cache_bytes %lld\n",
                       Parameters::max_total_thread_cache_bytes());
  out->AppendFormatted("PARAMETER malloc_release_bytes_per_sec %llu\n",
                       Parameters::background_release_rate());
  // Short texts: they stay within the string's own storage and allocate nothing.
  const std::string interval = core::FormatDuration(Parameters::filler_skip_subrelease_interval());
  const std::string short_interval =
      core::FormatDuration(Parameters::filler_skip_subrelease_short_interval());
  const std::string long_interval =
      core::FormatDuration(Parameters::filler_skip_subrelease_long_interval());
  out->AppendFormatted("PARAMETER pcmalloc_skip_subrelease_interval %s\n", interval);
  out->AppendFormatted("PARAMETER pcmalloc_skip_subrelease_short_interval %s\n", short_interval);
  out->AppendFormatted("PARAMETER pcmalloc_skip_subrelease_long_interval %s\n", long_interval);
  out->AppendFormatted("PARAMETER pcmalloc_release_partial_alloc_pages %d\n",
                       Parameters::release_partial_alloc_pages() ? 1 : 0);
  out->AppendFormatted("PARAMETER flat vcpus %d\n", subtle::percpu::UsingFlatVirtualCpus() ? 1 : 0);
  out->AppendFormatted("PARAMETER pcmalloc_shuffle_per_cpu_caches %d\n",
                       Parameters::shuffle_per_cpu_caches() ? 1 : 0);
  out->AppendFormatted("PARAMETER pcmalloc_separate_allocs_for_few_and_many_objects_spans %d\n",
                       Parameters::separate_allocs_for_few_and_many_objects_spans() ? 1 : 0);
}

// Writes the same snapshot as DumpStats in protobuf text form for programs to parse. Field names
// are part of that output, so renaming one affects its readers. Unlike the text report, the page
// allocator, limit and parameter sections appear at each level; level 2 adds the per-class entries
// and cache details.
void DumpStatsInPbtxt(Printer* out, int level) {
  PCMallocStats stats;
  uint64_t class_count[kNumClasses];
  SpanStats span_stats[kNumClasses];
  // As in DumpStats, the arrays are filled only from level 2 up, and the loop that reads them is
  // guarded by the same condition.
  if (level >= 2) {
    ExtractStats(&stats, class_count, span_stats, nullptr, nullptr, true);
  } else {
    ExtractPCMallocStats(&stats, true);
  }
  PbtxtRegion region(out, kTopRegion);
  // The totals go through the same helper functions as the text report, so both formats define
  // them alike. PrintI64 takes signed values, hence the casts throughout.
  region.PrintI64("in_use_by_app", static_cast<int64_t>(InUseByApp(stats)));
  region.PrintI64("page_heap_freelist", static_cast<int64_t>(stats.pageheap.free_bytes));
  region.PrintI64("central_cache_freelist", static_cast<int64_t>(stats.central_free_list_bytes));
  region.PrintI64("per_cpu_cache_freelist", static_cast<int64_t>(stats.per_cpu_cache_bytes));
  region.PrintI64("sharded_transfer_cache_freelist",
                  static_cast<int64_t>(stats.sharded_transfer_cache_bytes));
  region.PrintI64("transfer_cache_freelist", static_cast<int64_t>(stats.transfer_cache_bytes));
  region.PrintI64("thread_cache_freelists", static_cast<int64_t>(stats.per_thread_cache_bytes));
  region.PrintI64("malloc_metadata", static_cast<int64_t>(stats.metadata_bytes));
  region.PrintI64("malloc_metadata_arena_unavailable",
                  static_cast<int64_t>(stats.arena.bytes_unavailable));
  region.PrintI64("malloc_metadata_arena_unallocated",
                  static_cast<int64_t>(stats.arena.bytes_unallocated));
  region.PrintI64("actual_mem_used", static_cast<int64_t>(PhysicalMemoryUsed(stats)));
  region.PrintI64("unmapped", static_cast<int64_t>(UnmappedBytes(stats)));
  region.PrintI64("virtual_address_space_used", static_cast<int64_t>(VirtualMemoryUsed(stats)));
  region.PrintI64("num_spans", static_cast<int64_t>(stats.spans_in_use));
  region.PrintI64("num_spans_created", static_cast<int64_t>(stats.spans_created));
  region.PrintI64("num_thread_heaps", static_cast<int64_t>(stats.thread_caches_in_use));
  region.PrintI64("num_thread_heaps_created", static_cast<int64_t>(stats.thread_caches_created));
  region.PrintI64("num_stack_traces", static_cast<int64_t>(stats.sampled_allocations_in_use));
  region.PrintI64("num_stack_traces_created",
                  static_cast<int64_t>(stats.sampled_allocations_created));
  region.PrintI64("num_table_buckets", static_cast<int64_t>(stats.linked_samples_in_use));
  region.PrintI64("num_table_buckets_created", static_cast<int64_t>(stats.linked_samples_created));
  region.PrintI64("pagemap_size", static_cast<int64_t>(stats.pagemap_bytes));
  region.PrintI64("pagemap_root_residence",
                  static_cast<int64_t>(stats.pagemap_root_resident_bytes));
  region.PrintI64("percpu_slab_size", static_cast<int64_t>(stats.per_cpu_slab_bytes));
  region.PrintI64("percpu_slab_residence", static_cast<int64_t>(stats.per_cpu_slab_resident_bytes));
  region.PrintI64("peak_backed", static_cast<int64_t>(stats.peak_backed_bytes));
  region.PrintI64("peak_application_demand",
                  static_cast<int64_t>(stats.peak_sampled_application_bytes));
  region.PrintI64("pcmalloc_page_size", static_cast<int64_t>(kPageSize));
  region.PrintI64("pcmalloc_huge_page_size", static_cast<int64_t>(kHugePageSize));
  // Reads 0 when the affinity mask could not be obtained, not when no CPU is allowed.
  region.PrintI64("cpus_allowed", AllowedCpuCount());
  region.PrintI64("arena_blocks", static_cast<int64_t>(stats.arena.blocks));
  const HookCounts hooks = InstalledHookCounts();
  region.PrintI64("new_hooks_present", hooks.new_hooks);
  region.PrintI64("delete_hooks_present", hooks.delete_hooks);
  region.PrintI64("sampled_new_hooks_present", hooks.sampled_new_hooks);
  region.PrintI64("sampled_delete_hooks_present", hooks.sampled_delete_hooks);
  {
    // The enclosing braces end this sub-region before its parent prints the next field. Keep that
    // nesting, or later fields could end up inside the wrong region.
    PbtxtRegion sampled = region.CreateSubRegion("sampled_profiles");
    sampled.PrintI64("current_bytes",
                     Static::sampled_totals().objects_size());
    sampled.PrintI64("current_fragmentation_bytes",
                     Static::sampled_totals().fragmentation());
    sampled.PrintI64("peak_bytes", static_cast<int64_t>(peak_heap_tracker().CurrentPeakSize()));
  }
  MemoryStats memory;
  // Both fields are missing, not zero, when the process figures cannot be read.
  if (GetMemoryStats(&memory)) {
    region.PrintI64("total_resident", memory.rss);
    region.PrintI64("total_mapped", memory.vss);
  }
  region.PrintI64("total_sampled_count",
                  Static::sampled_totals().count());

  if (level >= 2) {
    for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
      const uint64_t size = Static::sizemap().class_to_size(static_cast<size_t>(c));
      PbtxtRegion entry = region.CreateSubRegion("freelist");
      // Despite its name the field carries the object size in bytes, not the class index.
      entry.PrintI64("sizeclass", static_cast<int64_t>(size));
      entry.PrintI64("bytes", static_cast<int64_t>(size * class_count[c]));
      entry.PrintI64("num_spans_requested",
                     static_cast<int64_t>(span_stats[c].num_spans_requested));
      entry.PrintI64("num_spans_returned", static_cast<int64_t>(span_stats[c].num_spans_returned));
      entry.PrintI64("obj_capacity", static_cast<int64_t>(span_stats[c].obj_capacity));
      const CentralFreeListBacking& central = Static::transfer_cache().central_freelist(c);
      // Bucket i is labelled with the range from 2^i to 2^(i + 1), so bucket 3 covers 8 to 16
      // allocated objects. The shifts are done in 64 bits. Empty buckets are written too, which
      // gives each class the same number of entries.
      for (size_t i = 0; i < CentralFreeListBacking::kSpanUtilBucketCapacity; ++i) {
        PbtxtRegion bucket = entry.CreateSubRegion("span_util_histogram");
        bucket.PrintI64("lower_bound", int64_t{1} << i);
        bucket.PrintI64("upper_bound", int64_t{1} << (i + 1));
        bucket.PrintI64("value", static_cast<int64_t>(central.NumSpansWith(i)));
      }
    }
    Static::transfer_cache().PrintInPbtxt(&region);
    Static::sharded_transfer_cache().PrintInPbtxt(&region);
    region.PrintRaw("transfer_cache_implementation", "LIFO");
    // Left out entirely when this thread cannot read the per-CPU caches, just as in the text
    // report.
    if (PerCpuCachesUsableHere()) Static::cpu_cache().PrintInPbtxt(&region);
  }

  Static::page_allocator()->PrintInPbtxt(&region, MemoryTag::kNormal);
  Static::page_allocator()->PrintInPbtxt(&region, MemoryTag::kSampled);
  // The cold section is written only if the page allocator reports an implementation for it.
  if (Static::page_allocator()->has_cold_impl()) {
    Static::page_allocator()->PrintInPbtxt(&region, MemoryTag::kCold);
  }

  const std::pair<size_t, bool> limit = Static::page_allocator()->limit();
  // Size and kind of the limit are separate fields here, so a reader needs both to tell a hard
  // limit from a soft one.
  region.PrintI64("desired_usage_limit_bytes", static_cast<int64_t>(limit.first));
  region.PrintBool("hard_limit", limit.second);
  region.PrintI64("limit_hits", Static::page_allocator()->limit_hits());
  region.PrintI64("successful_shrinks_after_limit_hit",
                  Static::page_allocator()->successful_shrinks_after_limit_hit());
  {
    // The guarded page allocator writes its fields into a region of its own, which keeps them
    // apart from the top-level names.
    PbtxtRegion wardex = region.CreateSubRegion("wardex");
    guardedpage_allocator().PrintInPbtxt(&wardex);
  }

  region.PrintI64("memory_release_failures", SystemReleaseErrors());
  region.PrintBool("pcmalloc_per_cpu_caches", Parameters::per_cpu_caches());
  region.PrintI64("pcmalloc_max_per_cpu_cache_size", Parameters::max_per_cpu_cache_size());
  region.PrintI64("pcmalloc_max_total_thread_cache_bytes",
                  Parameters::max_total_thread_cache_bytes());
  region.PrintI64("malloc_release_bytes_per_sec",
                  static_cast<int64_t>(Parameters::background_release_rate()));
  // Intervals are integers in nanoseconds here, while the text report prints them as formatted
  // durations.
  region.PrintI64("pcmalloc_skip_subrelease_interval_ns",
                  core::ToInt64Nanoseconds(Parameters::filler_skip_subrelease_interval()));
  region.PrintI64("pcmalloc_skip_subrelease_short_interval_ns",
                  core::ToInt64Nanoseconds(Parameters::filler_skip_subrelease_short_interval()));
  region.PrintI64("pcmalloc_skip_subrelease_long_interval_ns",
                  core::ToInt64Nanoseconds(Parameters::filler_skip_subrelease_long_interval()));
  region.PrintBool("pcmalloc_release_partial_alloc_pages",
                   Parameters::release_partial_alloc_pages());
  region.PrintBool("pcmalloc_shuffle_per_cpu_caches", Parameters::shuffle_per_cpu_caches());
  region.PrintI64("profile_sampling_rate", Parameters::profile_sampling_rate());
  region.PrintRaw("percpu_vcpu_type", subtle::percpu::UsingFlatVirtualCpus() ? "FLAT" : "NONE");
  region.PrintI64("separate_allocs_for_few_and_many_objects_spans",
                  Parameters::separate_allocs_for_few_and_many_objects_spans() ? 1 : 0);
}

// Looks up one number by name. Returns false for an unknown name and leaves *value untouched;
// otherwise it stores the result and returns true. The name is delimited by length and needs no
// terminating NUL. Names are tried from cheap to expensive: experiments, direct reads, then those
// that require a snapshot.
bool GetNumericProperty(const char* name, size_t length, size_t* value) {
  const std::string_view key(name, length);
  constexpr std::string_view kExperimentPrefix = "pcmalloc.experiment.";
  // substr shortens the range for keys shorter than the prefix, so these simply compare unequal.
  // What follows the prefix is the experiment's name.
  if (key.substr(0, kExperimentPrefix.size()) == kExperimentPrefix) {
    const std::optional<Experiment> e = FindExperimentByName(key.substr(kExperimentPrefix.size()));
    if (!e.has_value()) return false;
    *value = IsExperimentActive(*e) ? 1 : 0;
    return true;
  }
  // Placed after the experiment lookup, which therefore never triggers initialization. The
  // properties below read allocator state and need it.
  if (!Static::IsInited()) Static::SlowInitIfNecessary();

  // Properties that need no snapshot.
  if (key == "pcmalloc.page_heap_free" || key == "pcmalloc.pageheap_free_bytes" ||
      key == "pcmalloc.page_heap_unmapped" || key == "pcmalloc.pageheap_unmapped_bytes" ||
      key == "pcmalloc.slack_bytes" || key == "generic.heap_size") {
    // Both values are copied under the lock and the arithmetic is done after it is released, which
    // keeps the critical section short.
    BackingStats page;
    uint64_t nonresident;
    {
      PageHeapLockHolder h(&pageheap_lock);
      page = Static::page_allocator()->stats();
      nonresident = Static::arena().bytes_nonresident;
    }
    // The final branch serves both unmapped names and adds the arena's non-resident bytes, the
    // same sum as UnmappedBytes.
    if (key == "generic.heap_size") {
      *value = HeapSizeBytes(page);
    } else if (key == "pcmalloc.slack_bytes") {
      *value = SlackBytes(page);
    } else if (key == "pcmalloc.page_heap_free" || key == "pcmalloc.pageheap_free_bytes") {
      *value = page.free_bytes;
    } else {
      *value = page.unmapped_bytes + nonresident;
    }
    return true;
  }
  if (key == "pcmalloc.page_algorithm") {
    // The algorithm is reported as the numeric value of its enumerator.
    PageHeapLockHolder h(&pageheap_lock);
    *value = static_cast<size_t>(Static::page_allocator()->algorithm());
    return true;
  }
  if (key == "pcmalloc.max_total_thread_cache_bytes") {
    PageHeapLockHolder h(&pageheap_lock);
    *value = ThreadCache::overall_thread_cache_size();
    return true;
  }
  if (key == "pcmalloc.per_cpu_caches_active") {
    *value = Static::CpuCacheActive() ? 1 : 0;
    return true;
  }
  if (key == "pcmalloc.sampled_internal_fragmentation") {
    *value = static_cast<size_t>(
        Static::sampled_totals().fragmentation());
    return true;
  }
  if (key == "pcmalloc.sampled_norvik_context") {
    *value = static_cast<size_t>(
        Static::sampled_totals().norvik_size());
    return true;
  }
  if (key == "pcmalloc.sampled_norvik_no_context") {
    *value = static_cast<size_t>(
        Static::sampled_totals().no_norvik_size());
    return true;
  }
  // There is one limit with a hard or soft flag, but two property names. The name that does not
  // match the flag yields the largest size_t, meaning no limit of that kind. With a hard limit of
  // 1 GiB the hard property gives 1073741824 and the desired one gives the maximum.
  if (key == "pcmalloc.desired_usage_limit_bytes" || key == "pcmalloc.hard_usage_limit_bytes") {
    const std::pair<size_t, bool> limit = Static::page_allocator()->limit();
    const bool want_hard = key == "pcmalloc.hard_usage_limit_bytes";
    *value = limit.second == want_hard ? limit.first : std::numeric_limits<size_t>::max();
    return true;
  }
  if (key == "pcmalloc.limit_hits") {
    *value = static_cast<size_t>(Static::page_allocator()->limit_hits());
    return true;
  }
  if (key == "pcmalloc.successful_shrinks_after_limit_hit") {
    *value = static_cast<size_t>(Static::page_allocator()->successful_shrinks_after_limit_hit());
    return true;
  }

  // Properties of a snapshot.
  static constexpr std::string_view kSnapshotProperties[] = {
      "generic.current_allocated_bytes",  "generic.bytes_in_use_by_app",
      "generic.peak_memory_usage",        "generic.physical_memory_used",
      "generic.virtual_memory_used",      "generic.realized_fragmentation",
      "pcmalloc.central_cache_free",      "pcmalloc.cpu_free",
      "pcmalloc.current_total_thread_cache_bytes", "pcmalloc.thread_cache_free",
      "pcmalloc.thread_cache_count",      "pcmalloc.transfer_cache_free",
      "pcmalloc.sharded_transfer_cache_free", "pcmalloc.local_bytes",
      "pcmalloc.external_fragmentation_bytes", "pcmalloc.metadata_bytes",
      "pcmalloc.required_bytes"};
  // A new snapshot property needs an entry in the table above and a branch below. A name that is
  // only in the table would fall into the last branch and return the required bytes.
  bool known = false;
  for (std::string_view p : kSnapshotProperties) known = known || p == key;
  // Unknown names leave before the snapshot is taken, so a misspelled property does not cost a
  // walk over the caches.
  if (!known) return false;
  PCMallocStats s;
  // Residence is queried for the metadata property alone, as it is costly. The other properties
  // are computed with the pagemap and per-CPU slabs at their full size.
  ExtractPCMallocStats(&s, key == "pcmalloc.metadata_bytes");
  // Each branch picks a field or applies one of the helpers above, so a property matches the
  // report's definition. Realized fragmentation loses its decimals in the conversion: 25.9 percent
  // is returned as 25.
  if (key == "generic.current_allocated_bytes" || key == "generic.bytes_in_use_by_app") {
    *value = InUseByApp(s);
  } else if (key == "generic.peak_memory_usage") {
    *value = s.peak_sampled_application_bytes;
  } else if (key == "generic.physical_memory_used") {
    *value = PhysicalMemoryUsed(s);
  } else if (key == "generic.virtual_memory_used") {
    *value = VirtualMemoryUsed(s);
  } else if (key == "generic.realized_fragmentation") {
    *value = static_cast<size_t>(RealizedFragmentation(s));
  } else if (key == "pcmalloc.central_cache_free") {
    *value = s.central_free_list_bytes;
  } else if (key == "pcmalloc.cpu_free") {
    *value = s.per_cpu_cache_bytes;
  } else if (key == "pcmalloc.current_total_thread_cache_bytes" ||
             key == "pcmalloc.thread_cache_free") {
    *value = s.per_thread_cache_bytes;
  } else if (key == "pcmalloc.thread_cache_count") {
    *value = s.thread_caches_in_use;
  } else if (key == "pcmalloc.transfer_cache_free") {
    *value = s.transfer_cache_bytes;
  } else if (key == "pcmalloc.sharded_transfer_cache_free") {
    *value = s.sharded_transfer_cache_bytes;
  } else if (key == "pcmalloc.local_bytes") {
    *value = LocalBytes(s);
  } else if (key == "pcmalloc.external_fragmentation_bytes") {
    *value = ExternalBytes(s);
  } else if (key == "pcmalloc.metadata_bytes") {
    *value = s.metadata_bytes;
  } else {
    *value = RequiredBytes(s);
  }
  return true;
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
