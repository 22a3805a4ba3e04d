#include "pcmalloc/nallocx.h"

#include "core/base/internal/size_returning_new.h"

extern "C" size_t nallocx(size_t size, int) {
  return core::base_internal::RoundUpToSizeClass(size);
}
