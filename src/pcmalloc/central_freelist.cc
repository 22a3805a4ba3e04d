#include "pcmalloc/central_freelist.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>

#include "pcmalloc/internal/util.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/static_vars.h"
#include "pcmalloc/system_alloc.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace central_freelist_internal {
namespace {

MemoryTag CentralFreeListTagFor(int size_class) {
  return static_cast<size_t>(size_class) < kExpandedClassesStart ? MemoryTag::kNormal
                                                                 : MemoryTag::kCold;
}

// Bytes of the resident system pages in [first, last), both page-aligned. A release of everything
// asks for the pages of the same free objects each time, and only those touched again since hold
// memory; where the system cannot tell, every page counts.
size_t ResidentBytes(uintptr_t first, uintptr_t last, size_t page) {
  const int saved_errno = errno;
  unsigned char resident[256];
  size_t pages = 0;
  for (uintptr_t at = first; at < last;) {
    const size_t count = std::min<size_t>((last - at) / page, sizeof(resident));
    if (mincore(reinterpret_cast<void*>(at), count * page, resident) != 0) {
      errno = saved_errno;
      return last - first;
    }
    for (size_t i = 0; i < count; ++i) pages += resident[i] & 1;
    at += count * page;
  }
  return pages * page;
}

}  // namespace

size_t StaticForwarder::class_to_size(int size_class) {
  return Static::sizemap().class_to_size(static_cast<size_t>(size_class));
}

Length StaticForwarder::class_to_pages(int size_class) {
  return Length(Static::sizemap().class_to_pages(static_cast<size_t>(size_class)));
}

Span* StaticForwarder::MapObjectToSpan(const void* object) {
  return Static::pagemap().GetDescriptor(PageIdContaining(object));
}

Span* StaticForwarder::AllocateSpan(int size_class, size_t objects_per_span, Length pages) {
  Span* span = Static::page_allocator()->New(pages, objects_per_span,
                                             CentralFreeListTagFor(size_class));
  if (span == nullptr) return nullptr;
  Static::pagemap().RegisterSizeClass(span, static_cast<uint8_t>(size_class));
  return span;
}

size_t StaticForwarder::ReleaseRange(void* start, size_t length) {
  const size_t page = GetPageSize();
  const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(start) + length) & ~(page - 1);
  if (first >= last) return 0;
  const size_t resident = ResidentBytes(first, last, page);
  if (!SystemRelease(start, length)) return 0;
  return resident;
}

void StaticForwarder::DeallocateSpans(int size_class, size_t objects_per_span,
                                      core::Span<Span*> spans) {
  for (Span* span : spans) {
    Static::pagemap().UnregisterSizeClass(span);
    // The back end's record of the span's huge page is written under the lock below.
    void* hugepage = Static::pagemap().GetHugepage(HugePageContaining(span->first_page()));
    if (hugepage != nullptr) {
      __builtin_prefetch(hugepage, 1, 3);
      __builtin_prefetch(static_cast<char*>(hugepage) + 64, 1, 3);
    }
  }
  PageHeapLockHolder h(&pageheap_lock);
  for (Span* span : spans) {
    Static::page_allocator()->Delete(span, objects_per_span, CentralFreeListTagFor(size_class));
  }
}

}  // namespace central_freelist_internal

template class CentralFreeList<central_freelist_internal::StaticForwarder>;

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
