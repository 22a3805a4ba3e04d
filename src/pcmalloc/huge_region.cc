/*
 * Tracks page use and backing for each huge page of a region, and keeps a set of regions sorted as
 * their free space changes. A request passes from the set to one region, whose tracker picks the
 * pages; per-huge-page counts then show which huge pages need backing. A free runs the same path
 * backwards, and huge pages whose count falls to zero may be handed to the release function. Used
 * pages come from the tracker and backed ones from a separate counter, so both must change
 * together for the statistics to agree. After each change to a region's free runs, the set must
 * reposition it.
 */
#include "pcmalloc/huge_region.h"

#include <algorithm>

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// The time of h pages freed at `now` joined with f pages free since `since`.
int64_t RegionAverageFreeSince(size_t h, int64_t now, size_t f, int64_t since) {
  // A mean weighted by page count: 1 page freed at 100 joined with 3 pages free since 20 gives
  // (100 + 60) / 4 = 40. Working in double keeps the products from overflowing int64_t. h + f must
  // not be zero.
  const double a = static_cast<double>(h);
  const double b = static_cast<double>(f);
  return static_cast<int64_t>((a * static_cast<double>(now) + b * static_cast<double>(since)) /
                              (a + b));
}

size_t MiBOf(HugeLength n) { return n.raw_num() * (kHugePageSize >> 20); }

}  // namespace

// Every huge page starts unbacked and unused, with its free time counted from construction.
HugeRegion::HugeRegion(HugeRange r, MemoryModifyFunction unback, Clock clock)
    : location_(r), unback_(unback), clock_(clock) {
  const int64_t now = clock_.now();
  for (size_t i = 0; i < kNumHugePages; ++i) {
    pages_used_[i] = Length(0);
    backed_[i] = false;
    free_since_[i] = now;
  }
}

template <typename F>
void HugeRegion::ForEachHugePage(PageId p, Length n, F f) const {
  // Indices passed to f count from the start of the region, not of the huge page. With 256 pages
  // per huge page, a run at index 250 of 10 pages gives f(0, 250, 6) and then f(1, 256, 4).
  const PageId first = location_.start().first_page();
  size_t index = (p - first).raw_num();
  const size_t end = index + n.raw_num();
  while (index < end) {
    const size_t hp = index / kPagesPerHugePage;
    const size_t hp_end = std::min(end, (hp + 1) * kPagesPerHugePage);
    f(hp, index, Length(hp_end - index));
    index = hp_end;
  }
}

bool HugeRegion::MaybeGet(Length n, PageId* page, bool* from_released) {
  // On failure neither output is written.
  if (tracker_.longest_free() < n.raw_num()) return false;
  const size_t index = tracker_.FindAndMark(n.raw_num());
  *page = location_.start().first_page() + Length(index);
  const int64_t now = clock_.now();
  bool should_back = false;
  ForEachHugePage(*page, n, [&](size_t hp, size_t, Length pages) {
    // An empty huge page may still be backed, when its last free did not release it or the release
    // failed; it is then reused without being reported. One newly backed huge page in the run is
    // enough to set *from_released.
    if (pages_used_[hp] == Length(0) && !backed_[hp]) {
      backed_[hp] = true;
      ++backed_count_;
      // The old time measured how long the huge page lay unbacked; its leftover pages count as
      // free and backed from now.
      free_since_[hp] = now;
      should_back = true;
    }
    pages_used_[hp] += pages;
  });
  *from_released = should_back;
  return true;
}

void HugeRegion::Put(PageId p, Length n, bool release) {
  tracker_.Unmark((p - location_.start().first_page()).raw_num(), n.raw_num());
  Dec(p, n, release);
}

void HugeRegion::Dec(PageId p, Length n, bool release) {
  const int64_t now = clock_.now();
  bool should_unback[kNumHugePages] = {};
  ForEachHugePage(p, n, [&](size_t hp, size_t, Length pages) {
    // Must be read before pages_used_ drops, so that the pages being freed are weighted once, with
    // the current time.
    const size_t free_before = kPagesPerHugePage - pages_used_[hp].raw_num();
    free_since_[hp] =
        RegionAverageFreeSince(pages.raw_num(), now, free_before, free_since_[hp]);
    pages_used_[hp] -= pages;
    // Only huge pages touched by this free are flagged. Those left backed and empty earlier wait
    // for Release().
    if (pages_used_[hp] == Length(0)) should_unback[hp] = true;
  });
  if (release) UnbackHugepages(should_unback);
}

void HugeRegion::UnbackHugepages(const bool should_unback[kNumHugePages]) {
  const int64_t now = clock_.now();
  size_t i = 0;
  while (i < kNumHugePages) {
    if (!should_unback[i]) {
      ++i;
      continue;
    }
    // Neighbouring flagged huge pages go out in one call: flags on 3, 4 and 5 give i = 3, j = 6
    // and a run of three.
    size_t j = i;
    while (j < kNumHugePages && should_unback[j]) ++j;
    const HugeLength run = NHugePages(j - i);
    // When the call fails, nothing is updated: the huge pages stay marked as backed, and a later
    // Release() tries them again.
    if (unback_((location_.start() + NHugePages(i)).start_addr(), run.in_bytes())) {
      backed_count_ -= run;
      total_unbacked_ += run;
      for (size_t k = i; k < j; ++k) {
        backed_[k] = false;
        free_since_[k] = now;
      }
    }
    i = j;
  }
}

HugeLength HugeRegion::Release() {
  bool should_unback[kNumHugePages] = {};
  HugeLength found;
  for (size_t i = 0; i < kNumHugePages; ++i) {
    if (backed_[i] && pages_used_[i] == Length(0)) {
      should_unback[i] = true;
      ++found;
    }
  }
  UnbackHugepages(should_unback);
  return found;
}

void HugeRegion::AddSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                              PageAgeHistograms* ages) const {
  const auto& bits = tracker_.bits();
  Length f;
  Length u;
  // Each pass handles one maximal free run [index, run_end); a region without free pages skips the
  // loop.
  for (size_t index = bits.FindClear(0); index < kNumPages;) {
    const size_t run_end = bits.FindSet(index);
    // Cut the free run into pieces of one backing state.
    while (index < run_end) {
      const size_t hp = index / kPagesPerHugePage;
      const bool backed = backed_[hp];
      size_t piece_end = index;
      double weighted_time = 0;
      // Extends the piece over following huge pages in the same state. With 256 pages per huge
      // page, a free run [250, 600) whose first huge page alone is backed becomes [250, 256)
      // backed and [256, 600) unbacked.
      for (size_t h = hp; h < kNumHugePages && backed_[h] == backed && piece_end < run_end; ++h) {
        const size_t end = std::min(run_end, (h + 1) * kPagesPerHugePage);
        weighted_time += static_cast<double>(end - piece_end) * static_cast<double>(free_since_[h]);
        piece_end = end;
      }
      const Length len(piece_end - index);
      // The age of a piece is the page-weighted mean over its huge pages. The first huge page
      // always matches its own state, so len is at least one page.
      const int64_t when =
          static_cast<int64_t>(weighted_time / static_cast<double>(len.raw_num()));
      if (backed) {
        f += len;
      } else {
        u += len;
      }
      // Small spans are counted in arrays indexed by length, so lengths from kMaxPages up go to
      // the large totals instead.
      if (len.raw_num() >= kMaxPages) {
        if (large != nullptr) {
          ++large->spans;
          if (backed) {
            large->normal_pages += len;
          } else {
            large->returned_pages += len;
          }
        }
      } else if (small != nullptr) {
        if (backed) {
          ++small->normal_length[len.raw_num()];
        } else {
          ++small->returned_length[len.raw_num()];
        }
      }
      if (ages != nullptr) ages->RecordRange(len, !backed, when);
      index = piece_end;
    }
    index = run_end < kNumPages ? bits.FindClear(run_end) : kNumPages;
  }
  // The walk must agree with the counters. This holds because a huge page with used pages is
  // always backed, so unbacked ones are free in full.
  PCMALLOC_CHECK(f == free_pages());
  PCMALLOC_CHECK(u == unmapped_pages());
}

BackingStats HugeRegion::stats() const {
  BackingStats s;
  s.system_bytes = location_.byte_len();
  s.free_bytes = free_pages().in_bytes();
  s.unmapped_bytes = unmapped_pages().in_bytes();
  return s;
}

void HugeRegion::Print(Printer* out) const {
  const size_t kib_used = used_pages().raw_num() * (kPageSize >> 10);
  // Counts backed memory only, whereas the longest free run may also cover unbacked pages and so
  // can be the larger figure.
  const size_t kib_free = (backed_count_.in_bytes() - used_pages().in_bytes()) >> 10;
  const size_t kib_longest_free = longest_free().raw_num() * (kPageSize >> 10);
  const size_t mib_unbacked = (kRegionBytes >> 20) - MiBOf(backed_count_);
  // Sums every successful release and never falls, so it can exceed the size of the region.
  const size_t mib_unbacked_lifetime = MiBOf(total_unbacked_);
  out->AppendFormatted(
      "HugeRegion: %zu KiB used, %zu KiB free, %zu KiB contiguous space, %zu MiB unbacked, "
      "%zu MiB unbacked lifetime\n",
      kib_used, kib_free, kib_longest_free, mib_unbacked, mib_unbacked_lifetime);
}

void HugeRegion::PrintInPbtxt(PbtxtRegion* detail) const {
  detail->PrintI64("used_bytes", static_cast<int64_t>(used_pages().in_bytes()));
  detail->PrintI64("free_bytes",
                   static_cast<int64_t>(backed_count_.in_bytes() - used_pages().in_bytes()));
  detail->PrintI64("longest_free_range_bytes", static_cast<int64_t>(longest_free().in_bytes()));
  detail->PrintI64("unbacked_bytes",
                   static_cast<int64_t>(kRegionBytes - backed_count_.in_bytes()));
  detail->PrintI64("total_unbacked_bytes", static_cast<int64_t>(total_unbacked_.in_bytes()));
}

template <typename Region>
bool HugeRegionSet<Region>::MaybeGet(Length n, PageId* page, bool* from_released) {
  // The list ascends by longest free run, so the first region that fits is also the tightest fit.
  for (Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    if (r->longest_free() >= n) {
      const bool got = r->MaybeGet(n, page, from_released);
      PCMALLOC_CHECK(got);
      // Moving r within the list is harmless here, as the loop is left at once.
      Fix(r);
      return true;
    }
  }
  return false;
}

template <typename Region>
bool HugeRegionSet<Region>::MaybePut(PageId p, Length n) {
  for (Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    if (r->contains(p)) {
      r->Put(p, n, !use_huge_region_more_often_);
      Fix(r);
      return true;
    }
  }
  return false;
}

template <typename Region>
void HugeRegionSet<Region>::Contribute(Region* region) {
  ++region_count_;
  for (Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    // The strict comparison places a new region after those with an equal longest free run.
    if (r->longest_free() > region->longest_free()) {
      list_.InsertBefore(r, region);
      return;
    }
  }
  list_.append(region);
}

template <typename Region>
void HugeRegionSet<Region>::Fix(Region* r) {
  const Length longest = r->longest_free();
  Region* prev = list_.prev(r);
  // Handles a shrunken longest run, usually after an allocation. In 10, 40, 50, if 40 drops to 5,
  // the walk passes 10, runs off the front and r is prepended. The walk starts from prev, which
  // stays linked when r is removed. Ties leave r where it is.
  if (prev != nullptr && prev->longest_free() > longest) {
    list_.remove(r);
    while (prev != nullptr && prev->longest_free() > longest) prev = list_.prev(prev);
    if (prev != nullptr) {
      list_.InsertAfter(prev, r);
    } else {
      list_.prepend(r);
    }
  }
  Region* next = list_.next(r);
  // The opposite case, after a free: in 10, 30, 50, if 10 grows to 40, r skips 30 and goes in
  // before 50. At most one of the two moves happens, since the other regions are already in order.
  if (next != nullptr && next->longest_free() < longest) {
    list_.remove(r);
    while (next != nullptr && next->longest_free() < longest) next = list_.next(next);
    if (next != nullptr) {
      list_.InsertBefore(next, r);
    } else {
      list_.append(r);
    }
  }
}

template <typename Region>
HugeLength HugeRegionSet<Region>::Release() {
  HugeLength released;
  // No Fix is needed: releasing changes the backing, not the free runs that set the order.
  for (Region* r = list_.first(); r != nullptr; r = list_.next(r)) released += r->Release();
  return released;
}

template <typename Region>
void HugeRegionSet<Region>::AddSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                                         PageAgeHistograms* ages) const {
  for (const Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    r->AddSpanStats(small, large, ages);
  }
}

template <typename Region>
BackingStats HugeRegionSet<Region>::stats() const {
  BackingStats s;
  for (const Region* r = list_.first(); r != nullptr; r = list_.next(r)) s += r->stats();
  return s;
}

template <typename Region>
void HugeRegionSet<Region>::Print(Printer* out) const {
  out->AppendFormatted("HugeRegionSet: 1 MiB+ allocations best-fit into %zu MiB slabs\n",
                       Region::kRegionBytes >> 20);
  out->AppendFormatted("HugeRegionSet: %zu total regions\n", region_count_);
  Length free_backed;
  HugeLength backed;
  for (const Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    r->Print(out);
    free_backed += r->free_pages();
    backed += r->backed();
  }
  out->AppendFormatted("HugeRegionSet: %zu hugepages backed out of %zu total\n", backed.raw_num(),
                       region_count_ * Region::kNumHugePages);
  // Avoids dividing by zero when no huge page is backed. Otherwise this is the free share of
  // backed pages: 128 free out of 512 gives 0.25.
  const double fraction = backed == NHugePages(0)
                              ? 0.0
                              : static_cast<double>(free_backed.raw_num()) /
                                    static_cast<double>(backed.in_pages().raw_num());
  out->AppendFormatted("HugeRegionSet: %zu pages free in backed region, %.4f free\n",
                       free_backed.raw_num(), fraction);
}

template <typename Region>
void HugeRegionSet<Region>::PrintInPbtxt(PbtxtRegion* hpaa) const {
  // A fixed figure for the report; the set does not compare request lengths with it.
  hpaa->PrintI64("min_huge_region_alloc_size", 1048576);
  hpaa->PrintI64("huge_region_size", static_cast<int64_t>(Region::kRegionBytes));
  for (const Region* r = list_.first(); r != nullptr; r = list_.next(r)) {
    PbtxtRegion detail = hpaa->CreateSubRegion("huge_region_details");
    r->PrintInPbtxt(&detail);
  }
}

// The member templates are defined in this source file, so the header's extern declaration relies
// on this instantiation. Another Region type would need its own.
template class HugeRegionSet<HugeRegion>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
