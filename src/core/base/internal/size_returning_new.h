// Size-returning allocation: a block together with the number of bytes it really offers, so that
// containers can use the rounding slack of the allocation as capacity.
//
// The definition here is the fallback used until the process allocator provides its own (a
// strong definition of the same symbol replaces this weak one): it rounds the request up to a
// size class, asks operator new for that size and reports it. Thread-safe; failure follows
// operator new (the process ends on exhaustion). Free the block with
// `::operator delete(p, size)`, passing any size between the request and the returned size.
#ifndef CORE_BASE_INTERNAL_SIZE_RETURNING_NEW_H_
#define CORE_BASE_INTERNAL_SIZE_RETURNING_NEW_H_

#include <cstddef>

extern "C" {

struct pcmalloc_sized_ptr_t {
  void* p;
  size_t n;
};

// A block of at least `size` bytes and its usable size (never less than `size`).
pcmalloc_sized_ptr_t pcmalloc_size_returning_operator_new(size_t size);

}  // extern "C"

namespace core {
namespace base_internal {

// The size class a request of `size` bytes is rounded up to: multiples of 8 up to 512 bytes,
// then four classes per power of two up to 256 KiB, then whole 8 KiB pages.
constexpr size_t RoundUpToSizeClass(size_t size) {
  constexpr size_t kSmallMax = 512;
  constexpr size_t kMediumMax = size_t{256} << 10;
  constexpr size_t kPage = size_t{8} << 10;
  if (size <= 8) return 8;
  if (size <= kSmallMax) return (size + 7) & ~size_t{7};
  if (size <= kMediumMax) {
    const int top_bit = 63 - __builtin_clzll(size - 1);  // size - 1 < 2^(top_bit + 1)
    const size_t step = size_t{1} << (top_bit - 2);      // four classes per doubling
    return (size + step - 1) & ~(step - 1);
  }
  return (size + kPage - 1) & ~(kPage - 1);
}

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_SIZE_RETURNING_NEW_H_
