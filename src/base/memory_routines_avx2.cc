// The AVX2 variants of the copy and compare routines. This file is compiled for AVX2 and without
// the compiler's knowledge of the C library's string functions, so that nothing in it is turned
// back into a call of memcpy; it runs only where AVX2 was found usable.
#include "base/internal/memory_routines_body.h"

namespace base_internal {

// The ladders of size tests, each a conditional jump into its size class (memory_routines_body.h).
#define VORNEL_COPY_AVX2_LADDER            \
  "cmp $15, %%rdx\n\tjbe %P0\n\t"          \
  "cmp $32, %%rdx\n\tjbe %P1\n\t"          \
  "cmp $64, %%rdx\n\tjbe %P2\n\t"          \
  "cmp $128, %%rdx\n\tjbe %P3\n\t"         \
  "cmp $256, %%rdx\n\tjbe %P4\n\t"         \
  "jmp %P5"
#define VORNEL_COPY_AVX2_CLASSES                                                             \
  "i"(&CopyBelow16Bytes<Avx2>), "i"(&Copy16To32Bytes<Avx2>), "i"(&CopyTwoVectors<Avx2>), \
      "i"(&CopyFourVectors<Avx2>), "i"(&CopyEightVectors<Avx2>), "i"(&CopyBulk<Avx2>)
#define VORNEL_COMPARE_AVX2_LADDER \
  "cmp $15, %%rdx\n\tjbe %P0\n\t"  \
  "cmp $32, %%rdx\n\tjbe %P1\n\t"  \
  "cmp $128, %%rdx\n\tjbe %P2\n\t" \
  "jmp %P3"
#define VORNEL_COMPARE_AVX2_CLASSES                                     \
  "i"(&CompareBelow16Bytes<Avx2>), "i"(&Compare16To32Bytes<Avx2>),      \
      "i"(&CompareUpToFourVectors<Avx2>), "i"(&CompareBulk<Avx2>)

__attribute__((naked)) void* CopyAvx2(void*, const void*, size_t) {
  asm(VORNEL_COPY_AVX2_LADDER : : VORNEL_COPY_AVX2_CLASSES);
}

__attribute__((naked)) int CompareAvx2(const void*, const void*, size_t) {
  asm(VORNEL_COMPARE_AVX2_LADDER : : VORNEL_COMPARE_AVX2_CLASSES);
}

// The width test runs no vector instruction, so any processor may run it.
__attribute__((naked)) void* CopyNarrow(void*, const void*, size_t) {
  asm("cmpq $32, %P6(%%rip)\n\tjne %P7\n\t" VORNEL_COPY_AVX2_LADDER
      :
      : VORNEL_COPY_AVX2_CLASSES, "i"(&g_vector_bytes), "i"(&CopySse));
}

__attribute__((naked)) int CompareNarrow(const void*, const void*, size_t) {
  asm("cmpq $32, %P4(%%rip)\n\tjne %P5\n\t" VORNEL_COMPARE_AVX2_LADDER
      :
      : VORNEL_COMPARE_AVX2_CLASSES, "i"(&g_vector_bytes), "i"(&CompareSse));
}

#undef VORNEL_COPY_AVX2_LADDER
#undef VORNEL_COPY_AVX2_CLASSES
#undef VORNEL_COMPARE_AVX2_LADDER
#undef VORNEL_COMPARE_AVX2_CLASSES

}  // namespace base_internal
