// The contract of every page-level allocator: spans of whole pages out and back, statistics and
// reports. Each one serves one memory tag and records its spans in a page map.
#ifndef PCMALLOC_PAGE_ALLOCATOR_INTERFACE_H_
#define PCMALLOC_PAGE_ALLOCATOR_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/internal/logging.h"
#include "pcmalloc/pagemap.h"
#include "pcmalloc/pages.h"
#include "pcmalloc/span.h"
#include "pcmalloc/stats.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// A cycle-clock reading; components take one so that tests can drive time.
using ClockFunction = int64_t (*)();

// Why free memory goes back to the system. A request (a purge through the extension interface)
// takes every free page it asks for; the paced background release and the shrinking towards a
// limit leave the pages that recent demand says will be wanted again.
enum class PageReleaseReason : uint8_t { kRequested, kBackground, kLimit };

class PageAllocatorInterface {
 public:
  // The first form records spans in the process's page map.
  PageAllocatorInterface(const char* label, MemoryTag tag);
  PageAllocatorInterface(const char* label, PageMap* map, MemoryTag tag,
                         ClockFunction clock = nullptr);
  PageAllocatorInterface(const PageAllocatorInterface&) = delete;
  PageAllocatorInterface& operator=(const PageAllocatorInterface&) = delete;

  // Page-level allocators live as long as the process: destroying one is fatal.
  virtual ~PageAllocatorInterface();
  static void operator delete(void*) { __builtin_trap(); }

  // A span of exactly n pages, or null; takes pageheap_lock itself.
  virtual Span* New(Length n, size_t objects_per_span) = 0;
  // As New, with the first page number a multiple of `align` (a power of two).
  virtual Span* NewAligned(Length n, Length align, size_t objects_per_span) = 0;
  // Takes back a span New or NewAligned gave out; the caller holds pageheap_lock.
  virtual void Delete(Span* span, size_t objects_per_span) = 0;

  // The rest: the caller holds pageheap_lock, except for the reports.
  virtual BackingStats stats() const = 0;
  virtual void GetSmallSpanStats(SmallSpanStats* result) = 0;
  virtual void GetLargeSpanStats(LargeSpanStats* result) = 0;
  // Returns free memory to the system, at least n pages when it can; the pages released.
  virtual Length ReleaseAtLeastNPages(Length n, PageReleaseReason reason) = 0;
  virtual void Print(Printer* out) = 0;
  virtual void PrintInPbtxt(PbtxtRegion* region) = 0;

  const PageAllocInfo& info() const { return info_; }

 protected:
  PageAllocInfo info_;
  PageMap* pagemap_;
  MemoryTag tag_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_ALLOCATOR_INTERFACE_H_
