#include "pcmalloc/internal_new.h"

#include <new>

// Both go through the plain operator pair, so the memory they hand out and take back is the same
// heap memory every other plain allocation uses. Weak: the allocator's own replace them.
__attribute__((weak)) void* PCMallocInternalNew(size_t size) { return ::operator new(size); }

__attribute__((weak)) void PCMallocInternalDeleteArraySized(void* ptr, size_t size) noexcept {
  ::operator delete(ptr, size);
}
