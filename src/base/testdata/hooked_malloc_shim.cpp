// An allocator front for test programs: the C library's allocator behind the process's own
// malloc, free, calloc, realloc, the aligned forms, malloc_usable_size and the operator new and
// delete forms, each reporting to the allocation hooks (the new hooks after an allocation, the
// delete hooks before a free). Its code lies in the main allocator's section, as the real
// allocator's does, so stack traces taken in a hook are cut where the allocator was entered.
//
// Linked only into programs that need allocation hooks while the process allocator runs none;
// never into the sanitizer builds, whose allocators it would displace.
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <new>

#include "core/base/internal/malloc_hook.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

using core::base_internal::MallocHook;

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* ShimReportNew(void* p, size_t size) {
  if (p != nullptr) MallocHook::InvokeNewHook(MallocHook::NewInfo{p, size, 0});
  return p;
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void ShimFree(void* p) {
  if (p == nullptr) return;
  MallocHook::InvokeDeleteHook(MallocHook::DeleteInfo{p, 0});
  __libc_free(p);
}

// The C library's malloc_usable_size, which this program's own definition hides.
size_t LibcUsableSize(void* p) {
  using UsableSize = size_t (*)(void*);
  static const UsableSize libc_usable_size =
      reinterpret_cast<UsableSize>(dlsym(RTLD_NEXT, "malloc_usable_size"));
  return libc_usable_size(p);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* ShimNew(size_t size) {
  void* p = ShimReportNew(__libc_malloc(size == 0 ? 1 : size), size);
  if (p == nullptr) abort();  // built without exceptions
  return p;
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* ShimAlignedNew(size_t size, std::align_val_t align) {
  void* p = ShimReportNew(__libc_memalign(static_cast<size_t>(align), size == 0 ? 1 : size), size);
  if (p == nullptr) abort();  // built without exceptions
  return p;
}

}  // namespace

extern "C" {

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* malloc(size_t size) {
  return ShimReportNew(__libc_malloc(size), size);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void free(void* p) { ShimFree(p); }

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* calloc(size_t n, size_t size) {
  return ShimReportNew(__libc_calloc(n, size), n * size);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* realloc(void* p, size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    ShimFree(p);
    return nullptr;
  }
  MallocHook::InvokeDeleteHook(MallocHook::DeleteInfo{p, 0});
  void* q = __libc_realloc(p, size);
  // On failure the old block stays allocated: report it again.
  return q != nullptr ? ShimReportNew(q, size) : (ShimReportNew(p, LibcUsableSize(p)), nullptr);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* memalign(size_t alignment, size_t size) {
  return ShimReportNew(__libc_memalign(alignment, size), size);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC int posix_memalign(void** out, size_t alignment,
                                                        size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

CORE_ATTRIBUTE_SECTION_VORNEL_MALLOC size_t malloc_usable_size(void* p) noexcept {
  return LibcUsableSize(p);
}

}  // extern "C"

void* operator new(size_t size) { return ShimNew(size); }
void* operator new[](size_t size) { return ShimNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return ShimReportNew(__libc_malloc(size == 0 ? 1 : size), size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return ShimReportNew(__libc_malloc(size == 0 ? 1 : size), size);
}
void* operator new(size_t size, std::align_val_t align) { return ShimAlignedNew(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return ShimAlignedNew(size, align); }
void operator delete(void* p) noexcept { ShimFree(p); }
void operator delete[](void* p) noexcept { ShimFree(p); }
void operator delete(void* p, size_t) noexcept { ShimFree(p); }
void operator delete[](void* p, size_t) noexcept { ShimFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { ShimFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ShimFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { ShimFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { ShimFree(p); }
