// The AVX-512 variants of the copy and compare routines. This file is compiled for AVX-512
// (foundation, byte and word, vector length) and without the compiler's knowledge of the C
// library's string functions, so that nothing in it is turned back into a call of memcpy; it runs
// only where those instructions were found usable.
#include "base/internal/memory_routines_body.h"

namespace base_internal {

// From 33 to 64 bytes two 32-byte vectors, above that 64-byte vectors.
__attribute__((naked)) void* CopyAvx512(void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t"
      "cmp $64, %%rdx\n\tjbe %P2\n\t"
      "cmp $128, %%rdx\n\tjbe %P3\n\t"
      "cmp $256, %%rdx\n\tjbe %P4\n\t"
      "cmp $512, %%rdx\n\tjbe %P5\n\t"
      "jmp %P6"
      :
      : "i"(&CopyBelow16Bytes<Avx512>), "i"(&Copy16To32Bytes<Avx512>),
        "i"(&CopyTwoVectors<Avx2>), "i"(&CopyTwoVectors<Avx512>), "i"(&CopyFourVectors<Avx512>),
        "i"(&CopyEightVectors<Avx512>), "i"(&CopyBulk<Avx512>));
}

// Compiled code, not a ladder: the sizes up to 64 bytes, the most common, take the masked compare
// without a taken branch, the larger ones one branch each.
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
