/*
 * Rounds each request up to its class: 513 bytes allocate and report 640.
 */
#include "core/base/internal/size_returning_new.h"

#include <new>

extern "C" __attribute__((weak)) pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new(
    size_t size) {
  const size_t rounded = core::base_internal::RoundUpToSizeClass(size);
  return {::operator new(rounded), rounded};
}
