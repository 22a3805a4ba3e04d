// The process-wide map from page number to the span that owns the page and to the page's size
// class: a two-level radix tree over 35-bit page numbers. The root holds 2^20 leaf pointers; a
// leaf covers 2^15 pages (256 MiB) and keeps, besides the span pointers, one byte of size class
// per page and one opaque slot per huge page (used by the huge-page-aware allocator).
//
// Writers hold pageheap_lock. Lookups take no lock: leaves are never removed, and a span's
// entries are written before the span is handed out.
#ifndef PCMALLOC_PAGEMAP_H_
#define PCMALLOC_PAGEMAP_H_

#include <cstddef>
#include <cstdint>

#include "pcmalloc/pages.h"
#include "pcmalloc/span.h"

namespace pcmalloc {
namespace pcmalloc_internal {

class PageMap {
 public:
  static constexpr int kBits = 35;
  static constexpr int kLeafBits = 15;
  static constexpr int kRootBits = kBits - kLeafBits;
  static constexpr size_t kRootLength = size_t{1} << kRootBits;
  static constexpr size_t kLeafLength = size_t{1} << kLeafBits;
  static constexpr size_t kLeafHugeBits = kLeafBits - (kHugePageShift - kPageShift);
  static constexpr size_t kLeafHugepages = size_t{1} << kLeafHugeBits;

  struct Leaf {
    uint8_t sizeclass[kLeafLength];
    Span* span[kLeafLength];
    void* hugepage[kLeafHugepages];
  };

  // Where leaves come from: zero-filled by the map, never given back. Null when none can be had.
  using LeafAllocator = void* (*)(size_t bytes);

  // The default takes leaves from the allocator's metadata arena (pageheap_lock held).
  constexpr PageMap() : root_{}, bytes_used_(0), alloc_(nullptr) {}
  explicit PageMap(LeafAllocator alloc) : root_{}, bytes_used_(0), alloc_(alloc) {}

  // The size class of a page known to be allocated.
  uint8_t sizeclass(PageId p) const {
    return root_[p.index() >> kLeafBits]->sizeclass[p.index() & (kLeafLength - 1)];
  }

  // The span recorded for the page, or null.
  Span* GetDescriptor(PageId p) const {
    const uintptr_t k = p.index();
    if ((k >> kBits) != 0) return nullptr;
    const Leaf* leaf = root_[k >> kLeafBits];
    return leaf == nullptr ? nullptr : leaf->span[k & (kLeafLength - 1)];
  }

  // The leaf must exist.
  void Set(PageId p, Span* span) {
    root_[p.index() >> kLeafBits]->span[p.index() & (kLeafLength - 1)] = span;
  }

  // Records the span at its first and its last page.
  void RecordSpan(Span* span) {
    Set(span->first_page(), span);
    if (span->num_pages() > Length(1)) {
      Set(span->first_page() + span->num_pages() - Length(1), span);
    }
  }

  // Makes leaves exist for pages [first, first + n); false when the range leaves the map or a leaf
  // cannot be had (leaves made before stay).
  bool Ensure(PageId first, Length n);

  // Every page of the span maps to it with the class; unregistering clears the class only.
  void RegisterSizeClass(Span* span, uint8_t sizeclass);
  void UnregisterSizeClass(Span* span);

  // The huge-page slot of huge page `hp`; its leaf must exist for the setter.
  void* GetHugepage(HugePage hp) const {
    const uintptr_t k = hp.index();
    if ((k >> (kRootBits + kLeafHugeBits)) != 0) return nullptr;
    const Leaf* leaf = root_[k >> kLeafHugeBits];
    return leaf == nullptr ? nullptr : leaf->hugepage[k & (kLeafHugepages - 1)];
  }
  void SetHugepage(HugePage hp, void* v) {
    root_[hp.index() >> kLeafHugeBits]->hugepage[hp.index() & (kLeafHugepages - 1)] = v;
  }

  // Bytes of the leaves and the root.
  size_t bytes() const { return bytes_used_ + sizeof(root_) + sizeof(bytes_used_); }
  const void* RootAddress() const { return root_; }
  size_t RootBytes() const { return sizeof(root_); }

  // Asks the kernel not to back the root with huge pages: the three whole huge pages that start
  // one huge page after the root's first byte's huge page.
  void MapRootWithSmallPages();

 private:
  Leaf* root_[kRootLength];
  size_t bytes_used_;
  LeafAllocator alloc_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_PAGEMAP_H_
