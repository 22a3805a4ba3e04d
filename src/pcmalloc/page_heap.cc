/*
 * Finds, cuts, merges and releases runs of whole pages. An allocation searches the free lists,
 * grows the heap when nothing fits, and carves the span it found to size; a free marks the span
 * and merges it back into the lists. A span's location decides its list, its byte counter and
 * which neighbours it may join, so it is changed only while the span is off the lists. Neighbours
 * are found through the page map, so the entries at a span's ends must follow each change of its
 * bounds.
 */
#include "pcmalloc/page_heap.h"

#include <initializer_list>
#include <utility>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"

namespace pcmalloc {
namespace pcmalloc_internal {

namespace {

// The value of release_index_ that stands for large_, one past the last index of free_.
constexpr uint32_t kLargeListIndex = kMaxPages;

}  // namespace

// On an empty list `first` is the sentinel itself, so the same four stores also set the sentinel's
// back link.
void PageHeap::SpanList::Prepend(Span* s) {
  Span* first = head_.next();
  s->set_next(first);
  s->set_prev(&head_);
  first->set_prev(s);
  head_.set_next(s);
}

// Needs no list argument, because the neighbours, sentinel included, are reached through the
// span's own links. The span must be on a list.
void PageHeap::SpanList::Remove(Span* s) {
  s->prev()->set_next(s->next());
  s->next()->set_prev(s->prev());
  s->set_next(nullptr);
  s->set_prev(nullptr);
}

PageHeap::PageHeap(MemoryTag tag) : PageHeap(&Static::pagemap(), tag) {}

// The first release pass starts at the large lists. A null limiter stays null here and is looked
// up again in each New.
PageHeap::PageHeap(PageMap* map, MemoryTag tag, ReleaseFunction release, ClockFunction clock,
                   PageAllocator* limiter)
    : PageAllocatorInterface("PageHeap", map, tag, clock),
      release_index_(kLargeListIndex),
      release_(release != nullptr ? release : SystemRelease),
      clock_(clock != nullptr ? clock : CycleClockNow),
      limiter_(limiter) {}

// With kMaxPages at 128, a span of 127 pages goes to free_[127] and one of 128 pages to large_.
PageHeap::SpanList* PageHeap::ListFor(Length n, Span::Location loc) {
  SpanListPair& pair = n < Length(kMaxPages) ? free_[n.raw_num()] : large_;
  return loc == Span::ON_RETURNED_FREELIST ? &pair.returned : &pair.normal;
}

void PageHeap::AddToStats(Span* span, Span::Location loc) {
  (loc == Span::ON_RETURNED_FREELIST ? stats_.unmapped_bytes : stats_.free_bytes) +=
      span->bytes_in_span();
}

void PageHeap::SubtractFromStats(Span* span, Span::Location loc) {
  (loc == Span::ON_RETURNED_FREELIST ? stats_.unmapped_bytes : stats_.free_bytes) -=
      span->bytes_in_span();
}

// Makes the record only. The caller sets the location and enters the span in the page map.
Span* PageHeap::NewSpanRecord(PageId first, Length n) {
  Span* span = Static::span_allocator().New();
  span->Init(first, n);
  return span;
}

void PageHeap::DeleteSpanRecord(Span* span) { Static::span_allocator().Delete(span); }

// GrowHeap puts its pages on a free list rather than returning them, hence the second search.
// `from_returned` is written only when a span is found.
Span* PageHeap::FindOrGrow(Length n, bool* from_returned) {
  Span* span = SearchFreeAndLargeLists(n, from_returned);
  if (span == nullptr && GrowHeap(n)) span = SearchFreeAndLargeLists(n, from_returned);
  return span;
}

Span* PageHeap::New(Length n, size_t) {
  PageHeapLockHolder h(&pageheap_lock);
  bool from_returned;
  Span* span = FindOrGrow(n, &from_returned);
  if (span == nullptr) return nullptr;
  PageAllocator* limiter = limiter_ != nullptr ? limiter_ : Static::page_allocator();
  // The new span is already in use and off its list, so a release made here to meet the limit
  // cannot pick it.
  if (limiter != nullptr) limiter->ShrinkToUsageLimit(n);
  info_.RecordAlloc(span->first_page(), n);
  return span;
}

Span* PageHeap::NewAligned(Length n, Length align, size_t objects_per_span) {
  // Must come before the lock is taken: New takes the same lock, and a second Lock by this thread
  // would wait for ever.
  if (align <= Length(1)) return New(n, objects_per_span);
  PageHeapLockHolder h(&pageheap_lock);
  bool from_returned;
  // The extra align - 1 pages guarantee an aligned start with n pages after it. For n = 4 and
  // align = 8 it asks for 11; if they start at page 13, the result is pages 16 to 19, and pages 13
  // to 15 and 20 to 23 go back.
  Span* span = FindOrGrow(n + align - Length(1), &from_returned);
  if (span == nullptr) return nullptr;
  const Span::Location loc =
      from_returned ? Span::ON_RETURNED_FREELIST : Span::ON_NORMAL_FREELIST;
  const PageId first = span->first_page();
  const PageId end = first + span->num_pages();
  const uintptr_t a = align.raw_num();
  const PageId aligned((first.index() + a - 1) / a * a);
  span->set_first_page(aligned);
  span->set_num_pages(n);
  // Recorded before the trimmings are merged, since each merge looks up the page beside it and
  // must find this span, which is in use.
  pagemap_->RecordSpan(span);
  for (const auto& [start, stop] : {std::pair{first, aligned}, std::pair{aligned + n, end}}) {
    if (stop == start) continue;
    Span* rest = NewSpanRecord(start, stop - start);
    rest->set_location(loc);
    pagemap_->RecordSpan(rest);
    MergeIntoFreeList(rest);
  }
  info_.RecordAlloc(aligned, n);
  return span;
}

// Takes the shortest sufficient length, and normal before returned only within one length: a
// returned span of 3 pages beats a normal one of 4. Lengths of kMaxPages or more skip the loop.
// The kind is noted before Carve, which overwrites the location.
Span* PageHeap::SearchFreeAndLargeLists(Length n, bool* from_returned) {
  for (Length s = n; s < Length(kMaxPages); ++s) {
    SpanListPair& pair = free_[s.raw_num()];
    if (!pair.normal.empty()) {
      *from_returned = false;
      return Carve(pair.normal.first(), n);
    }
    if (!pair.returned.empty()) {
      *from_returned = true;
      return Carve(pair.returned.first(), n);
    }
  }
  return AllocLarge(n, from_returned);
}

// Walks both lists in full for the shortest span that fits, the lower address winning a tie. Size
// outranks kind: for 130 pages, a returned span of 150 is chosen over a normal one of 200.
Span* PageHeap::AllocLarge(Length n, bool* from_returned) {
  Span* best = nullptr;
  for (SpanList* list : {&large_.normal, &large_.returned}) {
    for (Span* s = list->first(); s != list->end(); s = s->next()) {
      if (s->num_pages() < n) continue;
      if (best == nullptr || s->num_pages() < best->num_pages() ||
          (s->num_pages() == best->num_pages() && s->first_page() < best->first_page())) {
        best = s;
        *from_returned = list == &large_.returned;
      }
    }
  }
  return best == nullptr ? nullptr : Carve(best, n);
}

// The location must still be the one the span was listed under, or the wrong counter is reduced.
void PageHeap::RemoveFromFreeList(Span* span) {
  SubtractFromStats(span, span->location());
  SpanList::Remove(span);
}

void PageHeap::PrependToFreeList(Span* span) {
  ListFor(span->num_pages(), span->location())->Prepend(span);
  AddToStats(span, span->location());
}

Span* PageHeap::Carve(Span* span, Length n) {
  const Span::Location old_location = span->location();
  // Comes before the location changes, because it reads it to choose the counter.
  RemoveFromFreeList(span);
  span->set_location(Span::IN_USE);
  const Length extra = span->num_pages() - n;
  if (extra > Length(0)) {
    const PageId first = span->first_page();
    const PageId end = first + span->num_pages();
    // Put the leftover where it keeps the free memory together: at the front when the memory
    // before the span is not the heap's and the memory after it is.
    const bool leftover_first =
        pagemap_->GetDescriptor(first - Length(1)) == nullptr &&
        pagemap_->GetDescriptor(end) != nullptr;
    Span* leftover;
    // Cutting 4 pages from a span at pages 100 to 109 normally leaves 104 to 109 over; with the
    // leftover first, it is 100 to 105 and the caller gets 106 to 109.
    if (leftover_first) {
      leftover = NewSpanRecord(first, extra);
      span->set_first_page(first + extra);
      pagemap_->Set(span->first_page(), span);
    } else {
      leftover = NewSpanRecord(first + n, extra);
    }
    leftover->set_location(old_location);
    // The leftover has been free all along, so it keeps its age instead of getting a new stamp.
    leftover->set_freelist_added_time(span->freelist_added_time());
    pagemap_->RecordSpan(leftover);
    // No merge is needed: one neighbour is now in use, and the other already bordered the whole
    // span and would have been joined to it if it were of the same kind.
    PrependToFreeList(leftover);
    span->set_num_pages(n);
    pagemap_->Set(span->first_page() + n - Length(1), span);
  }
  return span;
}

// The location must be set beforehand, as only neighbours of that kind are joined. Normal pages 20
// to 23 between normal 16 to 19 and returned 24 to 31 become 16 to 23, and the returned span stays
// apart. The incoming record survives; those of the joined neighbours are deleted.
void PageHeap::MergeIntoFreeList(Span* span) {
  const Span::Location loc = span->location();
  span->set_freelist_added_time(static_cast<uint64_t>(clock_()));
  const PageId first = span->first_page();
  const Length n = span->num_pages();
  // Page 0 has no page before it, and the subtraction would wrap.
  if (first.index() > 0) {
    Span* prev = pagemap_->GetDescriptor(first - Length(1));
    if (prev != nullptr && prev->location() == loc) {
      span->AverageFreelistAddedTime(prev);
      RemoveFromFreeList(prev);
      span->set_first_page(prev->first_page());
      span->set_num_pages(span->num_pages() + prev->num_pages());
      DeleteSpanRecord(prev);
      pagemap_->Set(span->first_page(), span);
    }
  }
  Span* next = pagemap_->GetDescriptor(first + n);
  if (next != nullptr && next->location() == loc) {
    span->AverageFreelistAddedTime(next);
    RemoveFromFreeList(next);
    span->set_num_pages(span->num_pages() + next->num_pages());
    DeleteSpanRecord(next);
    pagemap_->Set(span->first_page() + span->num_pages() - Length(1), span);
  }
  PrependToFreeList(span);
}

void PageHeap::Delete(Span* span, size_t) {
  // Recorded before the merge, which may change the span's first page and length.
  info_.RecordFree(span->first_page(), span->num_pages());
  PCMALLOC_CHECK(span->location() == Span::IN_USE);
  span->set_location(Span::ON_NORMAL_FREELIST);
  MergeIntoFreeList(span);
}

bool PageHeap::GrowHeap(Length n) {
  if (n >= Length(uintptr_t{1} << 51)) return false;
  const auto [ptr, actual] = SystemAlloc(n.in_bytes(), kPageSize, tag_);
  if (ptr == nullptr) return false;
  stats_.system_bytes += actual;
  const PageId first = PageIdContaining(ptr);
  const Length pages = BytesToLengthFloor(actual);
  // Cover one page on each side, so that neighbour look-ups never leave the map.
  if (!pagemap_->Ensure(first - Length(1), pages + Length(2))) {
    (void)release_(ptr, actual);
    return false;
  }
  Span* span = NewSpanRecord(first, pages);
  pagemap_->RecordSpan(span);
  // Fresh memory is listed as returned, so it counts as unmapped and joins only returned
  // neighbours.
  span->set_location(Span::ON_RETURNED_FREELIST);
  MergeIntoFreeList(span);
  return true;
}

// The list must not be empty. Spans enter at the front, so the last one was listed longest ago. If
// the system refuses, the span goes back as normal and the result is 0.
Length PageHeap::ReleaseLastNormalSpan(SpanListPair* pair) {
  Span* span = pair->normal.last();
  RemoveFromFreeList(span);
  // Counted as free and marked in use while the lock is down: no merge and no counter sees a
  // half-released span.
  stats_.free_bytes += span->bytes_in_span();
  span->set_location(Span::IN_USE);
  // Other threads may change the lists from here until the lock is retaken, so no list position
  // may be kept across this call.
  pageheap_lock.Unlock();
  const bool ok = release_(span->start_address(), span->bytes_in_span());
  pageheap_lock.Lock();
  stats_.free_bytes -= span->bytes_in_span();
  span->set_location(ok ? Span::ON_RETURNED_FREELIST : Span::ON_NORMAL_FREELIST);
  // Read the length before the merge grows the span.
  const Length released = ok ? span->num_pages() : Length(0);
  MergeIntoFreeList(span);
  return released;
}

// Gives back whole spans, one per visit to a list, so the result can exceed n: asking for 10 pages
// may release a span of 200. It falls short when nothing more can be released.
Length PageHeap::ReleaseAtLeastNPages(Length n, PageReleaseReason) {
  Length released;
  if (n > Length(0)) {
    while (true) {
      const Length before = released;
      for (uint32_t visits = 0; visits <= kMaxPages && released < n; ++visits) {
        SpanListPair* pair =
            release_index_ == kLargeListIndex ? &large_ : &free_[release_index_];
        // Advanced before the release drops the lock, so a concurrent pass goes on with the next
        // list. After index 127 comes 128, then 0.
        release_index_ = release_index_ == kLargeListIndex ? 0 : release_index_ + 1;
        if (!pair->normal.empty()) released += ReleaseLastNormalSpan(pair);
      }
      // A round without progress means no normal span was found or the system refused; without
      // this test the loop might never end.
      if (released >= n || released == before) break;
    }
  }
  info_.RecordRelease(n, released);
  return released;
}

// Counts spans, not pages. The list number is the exact length and so serves as the array index.
void PageHeap::GetSmallSpanStats(SmallSpanStats* result) {
  *result = SmallSpanStats();
  VisitFreeSpans([result](const Span*, size_t list, bool released) {
    if (list < kMaxPages) ++(released ? result->returned_length : result->normal_length)[list];
  });
}

// The span count covers both kinds together, while the pages are kept apart by kind.
void PageHeap::GetLargeSpanStats(LargeSpanStats* result) {
  *result = LargeSpanStats();
  VisitFreeSpans([result](const Span* s, size_t list, bool released) {
    if (list < kMaxPages) return;
    ++result->spans;
    (released ? result->returned_pages : result->normal_pages) += s->num_pages();
  });
}

void PageHeap::RecordAges(PageAgeHistograms* ages) {
  VisitFreeSpans([ages](const Span* s, size_t, bool released) {
    ages->RecordRange(s->num_pages(), released, static_cast<int64_t>(s->freelist_added_time()));
  });
}

void PageHeap::Print(Printer* out) {
  PageHeapLockHolder h(&pageheap_lock);
  SmallSpanStats small;
  LargeSpanStats large;
  GetSmallSpanStats(&small);
  GetLargeSpanStats(&large);
  PrintStats("PageHeap", out, stats_, small, large, true);

  // The ages are measured against this one clock reading, taken under the same lock hold as the
  // counts above.
  PageAgeHistograms ages(clock_());
  RecordAges(&ages);
  ages.Print("PageHeap", out);
  info_.Print(out);
}

// Holds the lock throughout, so that the counts and the ages describe the same state of the lists.
void PageHeap::PrintInPbtxt(PbtxtRegion* region) {
  PageHeapLockHolder h(&pageheap_lock);
  SmallSpanStats small;
  LargeSpanStats large;
  GetSmallSpanStats(&small);
  GetLargeSpanStats(&large);
  PageAgeHistograms ages(clock_());
  RecordAges(&ages);
  PrintStatsInPbtxt(region, small, large, ages);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
