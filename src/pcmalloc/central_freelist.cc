#include "pcmalloc/central_freelist.h"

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
  if (first >= last || !SystemRelease(start, length)) return 0;
  return last - first;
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
