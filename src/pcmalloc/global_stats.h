// The allocator's statistics: one snapshot of the byte counts of every layer (PCMallocStats), the
// sizes derived from it, the text report whose summary lines begin "MALLOC:", its text-proto form
// and the named numeric properties.
//
// Snapshots read the caches without their locks, so only the part read under pageheap_lock (the
// page level and the metadata) is consistent in itself. Nothing here allocates: snapshots and
// per-class arrays live on the caller's stack and text goes to the caller's buffer. None of these
// functions may be called with pageheap_lock held.
#ifndef PCMALLOC_GLOBAL_STATS_H_
#define PCMALLOC_GLOBAL_STATS_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/logging.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// The metadata arena's counts.
struct ArenaStats {
  uint64_t bytes_allocated = 0;
  uint64_t bytes_unallocated = 0;
  uint64_t bytes_unavailable = 0;
  uint64_t bytes_nonresident = 0;
  uint64_t blocks = 0;
};

struct PCMallocStats {
  uint64_t per_thread_cache_bytes = 0;
  // Free objects of the central free lists plus the waste at the end of their live spans.
  uint64_t central_free_list_bytes = 0;
  uint64_t transfer_cache_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t sharded_transfer_cache_bytes = 0;
  uint64_t per_cpu_cache_bytes = 0;
  // The resident parts, filled only by a snapshot that reports residence.
  uint64_t pagemap_root_resident_bytes = 0;
  uint64_t per_cpu_slab_resident_bytes = 0;
  uint64_t sampled_objects_norvik_size = 0;
  uint64_t sampled_objects_no_norvik_size = 0;
  uint64_t thread_caches_in_use = 0;
  uint64_t thread_caches_created = 0;
  uint64_t spans_in_use = 0;
  uint64_t spans_created = 0;
  uint64_t sampled_allocations_in_use = 0;
  uint64_t sampled_allocations_created = 0;
  uint64_t linked_samples_in_use = 0;
  uint64_t linked_samples_created = 0;
  uint64_t pagemap_bytes = 0;
  uint64_t per_cpu_slab_bytes = 0;
  BackingStats pageheap;
  uint64_t peak_backed_bytes = 0;
  uint64_t peak_sampled_application_bytes = 0;
  ArenaStats arena;
};

// Span counts of one size class.
struct SpanStats {
  uint64_t num_spans_requested = 0;
  uint64_t num_spans_returned = 0;
  uint64_t obj_capacity = 0;  // objects per span x live spans
};

// Fills `stats`; the optional outputs (each may be null): objects cached per size class
// (kNumClasses entries), span counts per size class, and the page allocator's span statistics.
// With `report_residence` the page map root and the per-CPU slab count by what is resident.
void ExtractStats(PCMallocStats* stats, uint64_t* class_count, SpanStats* span_stats,
                  SmallSpanStats* small_spans, LargeSpanStats* large_spans,
                  bool report_residence);
void ExtractPCMallocStats(PCMallocStats* stats, bool report_residence);

// Sizes derived from a snapshot; subtractions stop at 0.
uint64_t InUseByApp(const PCMallocStats& stats);
uint64_t VirtualMemoryUsed(const PCMallocStats& stats);
uint64_t UnmappedBytes(const PCMallocStats& stats);
uint64_t PhysicalMemoryUsed(const PCMallocStats& stats);
uint64_t RequiredBytes(const PCMallocStats& stats);
uint64_t ExternalBytes(const PCMallocStats& stats);
uint64_t LocalBytes(const PCMallocStats& stats);
uint64_t HeapSizeBytes(const BackingStats& stats);
uint64_t SlackBytes(const BackingStats& stats);

// (peak backed - peak estimate) / peak estimate x 100; 0 without an estimate or when the estimate
// exceeds the backed bytes.
double RealizedFragmentation(const PCMallocStats& stats);

// The text report: level 1 the summary, level 2 and above the per-class and per-component detail.
void DumpStats(Printer* out, int level);
// The text-proto report at the same levels.
void DumpStatsInPbtxt(Printer* out, int level);

// The property named by the `length` bytes at `name`: true with *value set, or false (and *value
// unchanged) for a name that is not a property.
bool GetNumericProperty(const char* name, size_t length, size_t* value);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_GLOBAL_STATS_H_
