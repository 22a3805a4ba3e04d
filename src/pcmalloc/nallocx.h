// The usable size an allocation would get, without allocating.
//
// Agrees with pcmalloc_size_returning_operator_new (core/base/internal/size_returning_new.h):
// both round a request up to the same size class. Thread-safe and async-signal-safe.
#ifndef PCMALLOC_NALLOCX_H_
#define PCMALLOC_NALLOCX_H_

#include <cstddef>

extern "C" {

// The usable size of an allocation of `size` bytes; `flags` must be 0.
size_t nallocx(size_t size, int flags);

}  // extern "C"

#endif  // PCMALLOC_NALLOCX_H_
