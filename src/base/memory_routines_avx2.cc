// The AVX2 variants of the copy and compare routines. This file is compiled for AVX2 and without
// the compiler's knowledge of the C library's string functions, so that nothing in it is turned
// back into a call of memcpy; it runs only where AVX2 was found usable.
#include "base/internal/memory_routines_body.h"

namespace base_internal {

__attribute__((naked)) void* CopyAvx2(void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t"
      "cmp $64, %%rdx\n\tjbe %P2\n\t"
      "cmp $128, %%rdx\n\tjbe %P3\n\t"
      "cmp $256, %%rdx\n\tjbe %P4\n\t"
      "jmp %P5"
      :
      : "i"(&CopyBelow16Bytes<Avx2>), "i"(&Copy16To32Bytes<Avx2>), "i"(&CopyTwoVectors<Avx2>),
        "i"(&CopyFourVectors<Avx2>), "i"(&CopyEightVectors<Avx2>), "i"(&CopyBulk<Avx2>));
}

__attribute__((naked)) int CompareAvx2(const void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t"
      "cmp $128, %%rdx\n\tjbe %P2\n\t"
      "jmp %P3"
      :
      : "i"(&CompareBelow16Bytes<Avx2>), "i"(&Compare16To32Bytes<Avx2>),
        "i"(&CompareUpToFourVectors<Avx2>), "i"(&CompareBulk<Avx2>));
}

}  // namespace base_internal
