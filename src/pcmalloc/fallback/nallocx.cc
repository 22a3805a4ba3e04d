#include "pcmalloc/nallocx.h"

#include "core/base/internal/size_returning_new.h"

// Weak: the allocator's own replaces it.
extern "C" __attribute__((weak)) size_t nallocx(size_t size, int) {
  return core::base_internal::RoundUpToSizeClass(size);
}
