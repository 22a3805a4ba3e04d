// The simple page-level allocator: free spans in lists by exact length (below kMaxPages pages)
// and in one pair of lists for the larger ones (searched best fit), coalescing with free
// neighbours of the same kind, growing through system allocation and giving memory back
// cyclically over the lists. Each length has a pair of lists: normal (pages backed) and returned
// (pages given back to the system).
//
// Everything runs under pageheap_lock; New, NewAligned, Print and PrintInPbtxt take it
// themselves, the rest expect it held. A release drops it around the system call.
#ifndef PCMALLOC_PAGE_HEAP_H_
#define PCMALLOC_PAGE_HEAP_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/page_allocator_interface.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Gives back the physical pages of a range; false when the system refused.
using ReleaseFunction = bool (*)(void* start, size_t length);

class PageAllocator;

class PageHeap final : public PageAllocatorInterface {
 public:
  // Over the process's page map, the system's release and the real cycle clock.
  explicit PageHeap(MemoryTag tag);
  // Null `release` or `clock` mean the system's; `limiter` (null: the process's page allocator)
  // enforces the memory limit after each New.
  PageHeap(PageMap* map, MemoryTag tag, ReleaseFunction release = nullptr,
           ClockFunction clock = nullptr, PageAllocator* limiter = nullptr);

  Span* New(Length n, size_t objects_per_span) override;
  Span* NewAligned(Length n, Length align, size_t objects_per_span) override;
  void Delete(Span* span, size_t objects_per_span) override;
  BackingStats stats() const override { return stats_; }
  void GetSmallSpanStats(SmallSpanStats* result) override;
  void GetLargeSpanStats(LargeSpanStats* result) override;
  Length ReleaseAtLeastNPages(Length n, PageReleaseReason reason) override;
  void Print(Printer* out) override;
  void PrintInPbtxt(PbtxtRegion* region) override;
  bool Check() { return true; }

  // Calls f(span, list, released) for every free span: the lists by length (`list` is the length,
  // kMaxPages for the large lists), normal before returned. Caller holds pageheap_lock.
  template <typename F>
  void VisitFreeSpans(F&& f) const {
    for (size_t i = 0; i <= kMaxPages; ++i) {
      const SpanListPair& pair = i < kMaxPages ? free_[i] : large_;
      for (const Span* s = pair.normal.first(); s != pair.normal.end(); s = s->next()) {
        f(s, i, false);
      }
      for (const Span* s = pair.returned.first(); s != pair.returned.end(); s = s->next()) {
        f(s, i, true);
      }
    }
  }

  // Where the next release pass starts (128 stands for the large lists).
  uint32_t release_index() const { return release_index_; }

 private:
  // A circular list through the spans' first two words, around a sentinel.
  class SpanList {
   public:
    SpanList() { Clear(); }
    SpanList(const SpanList&) = delete;
    SpanList& operator=(const SpanList&) = delete;

    void Clear() {
      head_.set_next(&head_);
      head_.set_prev(&head_);
    }
    bool empty() const { return head_.next() == &head_; }
    Span* first() const { return head_.next(); }
    Span* last() const { return head_.prev(); }
    const Span* end() const { return &head_; }
    void Prepend(Span* s);
    static void Remove(Span* s);

   private:
    Span head_;
  };

  struct SpanListPair {
    SpanList normal;
    SpanList returned;
  };

  SpanList* ListFor(Length n, Span::Location loc);
  void AddToStats(Span* span, Span::Location loc);
  void SubtractFromStats(Span* span, Span::Location loc);

  Span* SearchFreeAndLargeLists(Length n, bool* from_returned);
  Span* AllocLarge(Length n, bool* from_returned);
  // Takes `span` off its list, marks it in use and cuts it to n pages; the rest goes back.
  Span* Carve(Span* span, Length n);
  void RemoveFromFreeList(Span* span);
  // Puts a free span on its list after merging it with free neighbours of its kind.
  void MergeIntoFreeList(Span* span);
  // Lists a span without merging.
  void PrependToFreeList(Span* span);
  bool GrowHeap(Length n);
  // Gives back the last span of a normal list; the pages whose release succeeded.
  Length ReleaseLastNormalSpan(SpanListPair* pair);
  Span* NewSpanRecord(PageId first, Length n);
  void DeleteSpanRecord(Span* span);
  // Every free span into the histograms: lengths in order, normal then returned, large last.
  void RecordAges(PageAgeHistograms* ages);
  // The span search of New and NewAligned, growing the heap when nothing fits.
  Span* FindOrGrow(Length n, bool* from_returned);

  SpanListPair large_;
  SpanListPair free_[kMaxPages];
  BackingStats stats_;
  uint32_t release_index_;
  ReleaseFunction release_;
  ClockFunction clock_;
  PageAllocator* limiter_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGE_HEAP_H_
