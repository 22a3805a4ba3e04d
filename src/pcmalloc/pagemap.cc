#include "pcmalloc/pagemap.h"

#include <sys/mman.h>

#include <cstring>

#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

bool PageMap::Ensure(PageId first, Length n) {
  const uintptr_t start = first.index();
  const uintptr_t end = start + n.raw_num();
  for (uintptr_t key = start; key < end;) {
    const uintptr_t i = key >> kLeafBits;
    if (i >= kRootLength) return false;
    if (root_[i] == nullptr) {
      void* raw = alloc_ != nullptr ? alloc_(sizeof(Leaf))
                                    : Static::arena().Alloc(sizeof(Leaf), std::align_val_t{8});
      if (raw == nullptr) return false;
      // The metadata arena hands out system memory that nothing has written yet, which reads as
      // zero: clearing it would only touch (and make resident) the whole leaf, of which a process
      // uses a few entries. A leaf from elsewhere is cleared.
      if (alloc_ != nullptr) memset(raw, 0, sizeof(Leaf));
      bytes_used_ += sizeof(Leaf);
      root_[i] = static_cast<Leaf*>(raw);
    }
    key = (i + 1) << kLeafBits;
  }
  return true;
}

void PageMap::RegisterSizeClass(Span* span, uint8_t sizeclass) {
  const PageId end = span->first_page() + span->num_pages();
  for (PageId p = span->first_page(); p < end; ++p) {
    Leaf* leaf = root_[p.index() >> kLeafBits];
    leaf->span[p.index() & (kLeafLength - 1)] = span;
    leaf->sizeclass[p.index() & (kLeafLength - 1)] = sizeclass;
  }
}

void PageMap::UnregisterSizeClass(Span* span) {
  const PageId end = span->first_page() + span->num_pages();
  for (PageId p = span->first_page(); p < end; ++p) {
    root_[p.index() >> kLeafBits]->sizeclass[p.index() & (kLeafLength - 1)] = 0;
  }
}

void PageMap::MapRootWithSmallPages() {
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(root_) & ~(kHugePageSize - 1)) + kHugePageSize;
  // The result does not matter: the root works either way.
  (void)madvise(reinterpret_cast<void*>(start), 3 * kHugePageSize, MADV_NOHUGEPAGE);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
