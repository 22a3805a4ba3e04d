/*
 * Serves whole runs of huge pages out of a map of free address space. Get searches the map, asks
 * the system for more when nothing fits, then carves the request off the front of a run; Release
 * puts ranges back. Between calls the map's total equals from_system_ minus in_use_, which
 * CheckFreelist verifies.
 */
#include "pcmalloc/huge_allocator.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// Goes down one path, entering only subtrees whose longest() reaches n. When both sides qualify,
// it takes the child whose own run is shorter, then the smaller longest(), then the left. The side
// not taken is never searched, so a closer fit there can be missed.
HugeAddressMap::Node* FindNearBestFit(HugeAddressMap* map, HugeLength n) {
  HugeAddressMap::Node* best = nullptr;
  HugeAddressMap::Node* x = map->root();
  while (x != nullptr && x->longest() >= n) {
    const HugeLength len = x->range().len();
    // Strictly shorter, so of equal fits the one nearer the root stays.
    if (len >= n && (best == nullptr || len < best->range().len())) best = x;
    HugeAddressMap::Node* left = x->left();
    HugeAddressMap::Node* right = x->right();
    if (left == nullptr || left->longest() < n) {
      x = right;
    } else if (right == nullptr || right->longest() < n) {
      x = left;
    } else if (left->range().len() == right->range().len()) {
      x = left->longest() <= right->longest() ? left : right;
    } else {
      x = left->range().len() < right->range().len() ? left : right;
    }
  }
  return best;
}

HugeRange HugeAllocator::AllocateRange(HugeLength n) {
  // From this count on, n in bytes would overflow 64 bits.
  if (n.raw_num() >= (uintptr_t{1} << (64 - kHugePageShift))) return HugeRange();
  const auto [ptr, actual] = allocate_(n.in_bytes(), kHugePageSize);
  if (ptr == nullptr) return HugeRange();
  PCMALLOC_CHECK(actual % kHugePageSize == 0);
  const HugeLength got = NHugePages(actual / kHugePageSize);
  from_system_ += got;
  return HugeRange(HugePageContaining(ptr), got);
}

HugeRange HugeAllocator::Get(HugeLength n) {
  PCMALLOC_CHECK(n > NHugePages(0));
  HugeAddressMap::Node* node = FindNearBestFit(&free_, n);
  if (node == nullptr) {
    const HugeRange r = AllocateRange(n);
    if (!r.valid()) return HugeRange();
    free_.Insert(r);
    // The new space may have joined a free run below it, so the fit is searched anew and can start
    // before r.
    node = FindNearBestFit(&free_, n);
    PCMALLOC_CHECK(node != nullptr);
  }
  // Counted only once a run is certain, so a refusal leaves it unchanged.
  in_use_ += n;
  const HugeRange r = node->range();
  free_.Remove(node);
  if (r.len() > n) free_.Insert(HugeRange(r.start() + n, r.len() - n));
  return HugeRange(r.start(), n);
}

void HugeAllocator::Release(HugeRange r) {
  in_use_ -= r.len();
  free_.Insert(r);
}

void HugeAllocator::AddSpanStats(SmallSpanStats* small, LargeSpanStats* large,
                                 PageAgeHistograms* ages) const {
  // A huge page is above the small-span limit: only large spans occur.
  (void)small;
  for (const HugeAddressMap::Node* n = free_.first(); n != nullptr; n = n->next()) {
    const Length pages = n->range().len().in_pages();
    if (large != nullptr) {
      ++large->spans;
      large->returned_pages += pages;
    }
    if (ages != nullptr) ages->RecordRange(pages, true, n->when());
  }
}

void HugeAllocator::CheckFreelist() {
  free_.Check();
  const HugeLength n = free_.total_mapped();
  PCMALLOC_CHECK(n == from_system_ - in_use_);
  // The walk recounts runs and pages independently of the map's own counters.
  LargeSpanStats large;
  AddSpanStats(nullptr, &large, nullptr);
  const size_t num_nodes = free_.nranges();
  PCMALLOC_CHECK(num_nodes == large.spans);
  PCMALLOC_CHECK(n.in_pages() == large.returned_pages);
}

void HugeAllocator::Print(Printer* out) const {
  out->AppendFormatted("HugeAllocator: contiguous, unbacked hugepage(s)\n");
  free_.Print(out);
  out->AppendFormatted("HugeAllocator: %zu requested - %zu in use = %zu hugepages free\n",
                       from_system_.raw_num(), in_use_.raw_num(),
                       (from_system_ - in_use_).raw_num());
}

void HugeAllocator::PrintInPbtxt(PbtxtRegion* hpaa) const {
  free_.PrintInPbtxt(hpaa);
  hpaa->PrintI64("num_total_requested_huge_pages", static_cast<int64_t>(from_system_.raw_num()));
  hpaa->PrintI64("num_in_use_huge_pages", static_cast<int64_t>(in_use_.raw_num()));
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
