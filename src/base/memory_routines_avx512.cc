// The AVX-512 variants of the copy and compare routines. This file is compiled for AVX-512
// (foundation, byte and word, vector length) and without the compiler's knowledge of the C
// library's string functions, so that nothing in it is turned back into a call of memcpy; it runs
// only where those instructions were found usable.
#include "base/internal/memory_routines_body.h"
#include "base/memory_routines.h"

namespace base_internal {

// The size tests above 32 bytes, each a conditional jump into its size class
// (memory_routines_body.h): from 33 to 64 bytes two 32-byte vectors, above that 64-byte vectors.
#define VORNEL_COPY_AVX512_ABOVE_32        \
  "cmp $64, %%rdx\n\tjbe %P2\n\t"          \
  "cmp $128, %%rdx\n\tjbe %P3\n\t"         \
  "cmp $256, %%rdx\n\tjbe %P4\n\t"         \
  "cmp $512, %%rdx\n\tjbe %P5\n\t"         \
  "jmp %P6"
#define VORNEL_COPY_AVX512_CLASSES                                                                \
  "i"(&::base_internal::CopyBelow16Bytes<::base_internal::Avx512>),                              \
      "i"(&::base_internal::Copy16To32Bytes<::base_internal::Avx512>),                          \
      "i"(&::base_internal::CopyTwoVectors<::base_internal::Avx2>),                             \
      "i"(&::base_internal::CopyTwoVectors<::base_internal::Avx512>),                           \
      "i"(&::base_internal::CopyFourVectors<::base_internal::Avx512>),                          \
      "i"(&::base_internal::CopyEightVectors<::base_internal::Avx512>),                         \
      "i"(&::base_internal::CopyBulk<::base_internal::Avx512>)

__attribute__((naked)) void* CopyAvx512(void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t" VORNEL_COPY_AVX512_ABOVE_32
      :
      : VORNEL_COPY_AVX512_CLASSES);
}

// Compiled code, not a ladder: the sizes up to 64 bytes, the most common, take the masked compare
// without a further taken branch, the larger ones one branch each.
int CompareAvx512(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  constexpr size_t k = Avx512::kBytes;
  if (__builtin_expect(n <= k, 1)) {
    // Loads under a mask of the n bytes read nothing past them and fault on nothing there.
    const __mmask64 bytes = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n));
    const uint64_t diff = _mm512_mask_cmpneq_epu8_mask(bytes, _mm512_maskz_loadu_epi8(bytes, a),
                                                       _mm512_maskz_loadu_epi8(bytes, b));
    return diff != 0 ? ByteOrder(a, b, __builtin_ctzll(diff)) : 0;
  }
  if (n <= 2 * k) return CompareTwoAt<Avx512>(a, b, 0, n - k);
  if (n <= 4 * k) return CompareFourAt<Avx512>(a, b, 0, k, n - 2 * k, n - k);
  return CompareBulk<Avx512>(a, b, n);
}

}  // namespace base_internal

// The process's entry points. Up to 32 bytes the copy runs SSE instructions, which any processor
// runs; above, and for every compare, they test the chosen width first, without a vector
// instruction: with 64-byte vectors they go on into this file's variant, else into the narrower
// ones.
namespace base {

__attribute__((naked)) void* MemoryCopy(void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P7\n\t"
      "cmp $32, %%rdx\n\tjbe %P8\n\t"
      "cmpq $64, %P9(%%rip)\n\tjne %P10\n\t" VORNEL_COPY_AVX512_ABOVE_32
      :
      : VORNEL_COPY_AVX512_CLASSES, "i"(&base_internal::CopyBelow16Sse),
        "i"(&base_internal::Copy16To32Sse),
        "i"(&base_internal::g_vector_bytes), "i"(&base_internal::CopyNarrow));
}

// Up to 64 bytes the compare is written out here. From 16 bytes on, two vectors of a quarter or
// half the width cover the n bytes, the second ending at the last byte (the overlap is compared
// twice); below 16 bytes, two loads under a mask of the n bytes, which read nothing past them and
// fault on nothing there. Either way one test decides equality and only a difference looks for its
// first byte. Unmasked loads keep the mask off the loads' critical path, which at these sizes is
// most of the call. The registers are the upper sixteen, which only the vector extensions'
// encoding reaches, so no clearing of the upper halves is needed on the way out.
__attribute__((naked)) int MemoryCompare(const void*, const void*, size_t) {
  asm("cmpq $64, %P0(%%rip)\n\t"
      "jne %P1\n\t"
      "cmp $32, %%rdx\n\t"
      "ja 3f\n\t"
      "cmp $16, %%rdx\n\t"
      "jb 2f\n\t"
      // 16 to 32 bytes.
      "vmovdqu64 (%%rdi), %%xmm16\n\t"
      "vmovdqu64 -16(%%rdi,%%rdx), %%xmm17\n\t"
      "vpcmpneqb (%%rsi), %%xmm16, %%k1\n\t"
      "vpcmpneqb -16(%%rsi,%%rdx), %%xmm17, %%k2\n\t"
      "xor %%eax, %%eax\n\t"
      "kortestw %%k1, %%k2\n\t"
      "jnz 4f\n\t"
      "ret\n"
      "4:\n\t"
      "kmovw %%k1, %%eax\n\t"
      "test %%eax, %%eax\n\t"
      "jnz 1f\n\t"
      "kmovw %%k2, %%eax\n\t"
      "tzcnt %%eax, %%eax\n\t"
      "lea -16(%%rdx,%%rax), %%rax\n\t"
      "jmp 6f\n"
      "3:\n\t"
      "cmp $64, %%rdx\n\t"
      "ja %P2\n\t"
      // 33 to 64 bytes.
      "vmovdqu64 (%%rdi), %%ymm16\n\t"
      "vmovdqu64 -32(%%rdi,%%rdx), %%ymm17\n\t"
      "vpcmpneqb (%%rsi), %%ymm16, %%k1\n\t"
      "vpcmpneqb -32(%%rsi,%%rdx), %%ymm17, %%k2\n\t"
      "xor %%eax, %%eax\n\t"
      "kortestd %%k1, %%k2\n\t"
      "jnz 5f\n\t"
      "ret\n"
      "5:\n\t"
      "kmovd %%k1, %%eax\n\t"
      "test %%eax, %%eax\n\t"
      "jnz 1f\n\t"
      "kmovd %%k2, %%eax\n\t"
      "tzcnt %%eax, %%eax\n\t"
      "lea -32(%%rdx,%%rax), %%rax\n\t"
      "jmp 6f\n"
      // Below 16 bytes.
      "2:\n\t"
      "mov $-1, %%eax\n\t"
      "bzhi %%edx, %%eax, %%eax\n\t"
      "kmovw %%eax, %%k1\n\t"
      "vmovdqu8 (%%rdi), %%xmm16%{%%k1%}%{z%}\n\t"
      "vmovdqu8 (%%rsi), %%xmm17%{%%k1%}%{z%}\n\t"
      "vpcmpneqb %%xmm17, %%xmm16, %%k1%{%%k1%}\n\t"
      "kmovw %%k1, %%eax\n\t"
      "test %%eax, %%eax\n\t"
      "jnz 1f\n\t"
      "ret\n"
      // The order of the first differing byte: its index is the lowest bit of %rax (at 1) or
      // %rax itself (at 6).
      "1:\n\t"
      "tzcnt %%rax, %%rax\n"
      "6:\n\t"
      "movzbl (%%rdi,%%rax), %%ecx\n\t"
      "movzbl (%%rsi,%%rax), %%eax\n\t"
      "sub %%eax, %%ecx\n\t"
      "sar $31, %%ecx\n\t"
      "or $1, %%ecx\n\t"
      "mov %%ecx, %%eax\n\t"
      "ret"
      :
      : "i"(&base_internal::g_vector_bytes), "i"(&base_internal::CompareNarrow),
        "i"(&base_internal::CompareAvx512));
}

}  // namespace base

#undef VORNEL_COPY_AVX512_ABOVE_32
#undef VORNEL_COPY_AVX512_CLASSES

#define VORNEL_MEMORY_COPY "_ZN4base10MemoryCopyEPvPKvm"
#define VORNEL_MEMORY_COMPARE "_ZN4base13MemoryCompareEPKvS1_m"

extern "C" {

void* memcpy_prefetch(void* dst, const void* src, size_t n) noexcept
    __attribute__((alias(VORNEL_MEMORY_COPY)));

// The routines take the place of the C library's for every caller in the process where this is
// defined (the build option of the same name, src/base/CMakeLists.txt).
#ifdef VORNEL_EXPORT_MEMORY_ROUTINES
void* memcpy(void* dst, const void* src, size_t n) noexcept
    __attribute__((alias(VORNEL_MEMORY_COPY)));
int memcmp(const void* a, const void* b, size_t n) noexcept
    __attribute__((alias(VORNEL_MEMORY_COMPARE)));
#endif

}  // extern "C"

#undef VORNEL_MEMORY_COPY
#undef VORNEL_MEMORY_COMPARE
