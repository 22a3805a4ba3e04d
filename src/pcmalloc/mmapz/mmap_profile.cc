/*
 * Turns the region map's current contents into a profile object that the caller owns.
 * GetMmapProfile copies the regions under the region map's lock, then measures each one's
 * resident, swapped and stale bytes after the lock is released, and stores one row per region in a
 * table. Iterate later replays those rows without going back to the region map, so the profile
 * stays a snapshot.
 */
#include "pcmalloc/mmap_profile.h"

#include <algorithm>
#include <vector>

#include "base/memory_region_map.h"
#include "pcmalloc/mmap_profiler.h"
#include "pcmalloc/page_residency.h"

namespace pcmalloc {
namespace mmapz {
namespace {

constexpr uint64_t kMmapProfileExtraValues = 7;

// A copy of the region map's regions. The array is sized under the lock but allocated outside
// it: allocating may map memory, whose hook takes the same lock.
std::vector<MemoryRegionMap::Region> DuplicateMemoryRegions() {
  MemoryRegionMap::Lock();
  const int count = MemoryRegionMap::NumRegionsLocked();
  MemoryRegionMap::Unlock();

  std::vector<MemoryRegionMap::Region> regions;
  regions.reserve(static_cast<size_t>(count));

  MemoryRegionMap::Lock();
  if (MemoryRegionMap::NumRegionsLocked() > 0) {
    // Regions may have been added since the count was read. Stopping at count keeps push_back
    // inside the reserved capacity, so it does not allocate while the lock is held: with 5 counted
    // and 7 present now, the first 5 are copied.
    for (auto it = MemoryRegionMap::BeginRegionLocked();
         it != MemoryRegionMap::EndRegionLocked() && regions.size() < static_cast<size_t>(count);
         ++it) {
      regions.push_back(*it);
    }
  }
  MemoryRegionMap::Unlock();
  return regions;
}

void GenerateMemoryRegionsStackTraces(pcmalloc_internal::Residency& residency,
                                      pcmalloc_internal::PageFlags& pageflags,
                                      MmapProfiler::StackTraceTable* table) {
  for (const MemoryRegionMap::Region& region : DuplicateMemoryRegions()) {
    MmapProfiler::StackTraceAndStats trace;
    const size_t size = region.end_addr - region.start_addr;
    const void* start = reinterpret_cast<const void*>(region.start_addr);
    trace.size = static_cast<int64_t>(size);
    // A measurement that yields nothing leaves its fields at 0, and the region is still reported.
    if (auto info = residency.Get(start, size)) {
      trace.resident = static_cast<int64_t>(info->bytes_resident);
      trace.swapped = static_cast<int64_t>(info->bytes_swapped);
    }
    if (auto stale = pageflags.Get(start, size)) trace.stale = static_cast<int64_t>(*stale);
    trace.protection = region.protection;
    trace.flags = region.map_flags;
    // Bounds the copy below to the fixed stack array: a count of 40 becomes 32, a negative one 0.
    trace.depth = std::clamp(region.frame_count, 0, MmapProfiler::kMaxFrames);
    for (int64_t i = 0; i < trace.depth; ++i) trace.stack[i] = const_cast<void*>(region.frames[i]);
    table->AddTrace(trace);
  }
}

}  // namespace

void MmapProfiler::StackTraceTable::Iterate(void* arg,
                                            void (*fn)(void* arg, const Entry& entry)) const {
  for (const StackTraceAndStats& t : traces_) {
    // This array lasts for one callback, and entry.stack points into the table, so fn must copy
    // whatever it keeps for longer.
    const int64_t extra[kMmapProfileExtraValues] = {
        t.resident, t.size, 0, t.protection, t.flags, t.swapped, t.stale};
    Entry entry;
    entry.sum = t.resident;
    entry.count = 1;
    entry.depth = static_cast<int>(t.depth);
    entry.stack = t.stack;
    entry.nextra = kMmapProfileExtraValues;
    entry.extra = extra;
    fn(arg, entry);
  }
}

}  // namespace mmapz

std::unique_ptr<const base::Profile> GetMmapProfile() {
  if (!pcmalloc_internal::MmapProfilerEnabled()) return nullptr;
  auto table = std::make_unique<mmapz::MmapProfiler::StackTraceTable>();
  pcmalloc_internal::Residency residency;
  pcmalloc_internal::PageFlags pageflags;
  mmapz::GenerateMemoryRegionsStackTraces(residency, pageflags, table.get());
  return table;
}

}  // namespace pcmalloc

// Named in the link options of the programs that export the mmap profile.
extern "C" const int PCMallocMmapProfileLinked = 1;
