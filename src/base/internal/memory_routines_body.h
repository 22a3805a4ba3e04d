// The bodies of the copy and compare routines, written once over a vector type and compiled once
// per instruction set: memory_routines.cc builds them with 16-byte SSE vectors,
// memory_routines_avx2.cc with 32-byte AVX2 vectors and memory_routines_avx512.cc with 64-byte
// AVX-512 vectors.
//
// Everything here has internal linkage on purpose: the translation units are compiled for
// different instruction sets, and an inline function shared between them could be merged by the
// linker into the copy built for the wider set, which the narrower path must never run.
//
// No function here calls anything, locks or allocates; all of them are async-signal-safe.
#ifndef BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_
#define BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/internal/memory_routines.h"
#include "base/memory_routines.h"

namespace base_internal {
namespace {

typedef uint16_t U16 __attribute__((may_alias, aligned(1)));
typedef uint32_t U32 __attribute__((may_alias, aligned(1)));
typedef uint64_t U64 __attribute__((may_alias, aligned(1)));

// How far ahead of the block being copied the bulk loops prefetch the source.
constexpr size_t kPrefetchAheadBytes = 512;

inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Copies n < 16 bytes. Every load precedes every store, so overlapping ranges copy correctly.
inline void CopyBelow16(char* d, const char* s, size_t n) {
  if (n >= 8) {
    const uint64_t head = *reinterpret_cast<const U64*>(s);
    const uint64_t tail = *reinterpret_cast<const U64*>(s + n - 8);
    *reinterpret_cast<U64*>(d) = head;
    *reinterpret_cast<U64*>(d + n - 8) = tail;
    return;
  }
  if (n >= 4) {
    const uint32_t head = *reinterpret_cast<const U32*>(s);
    const uint32_t tail = *reinterpret_cast<const U32*>(s + n - 4);
    *reinterpret_cast<U32*>(d) = head;
    *reinterpret_cast<U32*>(d + n - 4) = tail;
    return;
  }
  if (n >= 2) {
    const uint16_t head = *reinterpret_cast<const U16*>(s);
    const char last = s[n - 1];
    *reinterpret_cast<U16*>(d) = head;
    d[n - 1] = last;
    return;
  }
  if (n == 1) *d = *s;
}

// Copies 16 <= n <= 32 bytes as an overlapping head and tail.
inline void Copy16To32(char* d, const char* s, size_t n) {
  const __m128i head = Load16(s);
  const __m128i tail = Load16(s + n - 16);
  Store16(d, head);
  Store16(d + n - 16, tail);
}

// The sign of the first differing pair of bytes at index i, compared as unsigned.
inline int ByteOrder(const char* a, const char* b, size_t i) {
  const int x = static_cast<unsigned char>(a[i]);
  const int y = static_cast<unsigned char>(b[i]);
  return (x > y) - (x < y);
}

inline int WordOrder(uint64_t x, uint64_t y) { return (x > y) - (x < y); }

// Compares n < 16 bytes: the bytes are gathered big-endian into one or two words, whose unsigned
// order is the order of the bytes.
inline int CompareBelow16(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    const uint64_t x = __builtin_bswap64(*reinterpret_cast<const U64*>(a));
    const uint64_t y = __builtin_bswap64(*reinterpret_cast<const U64*>(b));
    if (x != y) return WordOrder(x, y);
    return WordOrder(__builtin_bswap64(*reinterpret_cast<const U64*>(a + n - 8)),
                     __builtin_bswap64(*reinterpret_cast<const U64*>(b + n - 8)));
  }
  if (n >= 4) {
    // The first four bytes and the last four (overlapping for n < 8), in memory order.
    const uint64_t x = (uint64_t{__builtin_bswap32(*reinterpret_cast<const U32*>(a))} << 32) |
                       __builtin_bswap32(*reinterpret_cast<const U32*>(a + n - 4));
    const uint64_t y = (uint64_t{__builtin_bswap32(*reinterpret_cast<const U32*>(b))} << 32) |
                       __builtin_bswap32(*reinterpret_cast<const U32*>(b + n - 4));
    return WordOrder(x, y);
  }
  if (n >= 2) {
    const uint32_t x = (uint32_t{__builtin_bswap16(*reinterpret_cast<const U16*>(a))} << 8) |
                       static_cast<unsigned char>(a[n - 1]);
    const uint32_t y = (uint32_t{__builtin_bswap16(*reinterpret_cast<const U16*>(b))} << 8) |
                       static_cast<unsigned char>(b[n - 1]);
    return WordOrder(x, y);
  }
  if (n == 1) return ByteOrder(a, b, 0);
  return 0;
}

// The bit mask of the bytes that differ between two 16-byte blocks.
inline uint64_t Differ16(const char* a, const char* b) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(a), Load16(b)))) ^ 0xFFFFu;
}

// Compares 16 <= n <= 32 bytes as an overlapping head and tail, whose masks of differing bytes
// are merged into one mask of the n bytes.
inline int Compare16To32(const char* a, const char* b, size_t n) {
  const uint64_t diff = Differ16(a, b) | (Differ16(a + n - 16, b + n - 16) << (n - 16));
  return diff != 0 ? ByteOrder(a, b, __builtin_ctzll(diff)) : 0;
}

// One vector instruction set: `Vec` with kBytes bytes, unaligned loads and stores, aligned and
// non-temporal stores, and byte equality: `Equal` gives an `Eq`, `And` combines two, `Mask` turns
// one into a bit mask with one bit per byte (set where equal), kAllEqual when all are.
struct Sse {
  using Vec = __m128i;
  using Eq = __m128i;
  static constexpr size_t kBytes = 16;
  static constexpr uint64_t kAllEqual = 0xFFFFu;
  static Vec Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
  static void Store(char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
  static void StoreAligned(char* p, Vec v) { _mm_store_si128(reinterpret_cast<Vec*>(p), v); }
  static void Stream(char* p, Vec v) { _mm_stream_si128(reinterpret_cast<Vec*>(p), v); }
  static Eq Equal(Vec x, Vec y) { return _mm_cmpeq_epi8(x, y); }
  static Eq And(Eq x, Eq y) { return _mm_and_si128(x, y); }
  static uint64_t Mask(Eq e) { return static_cast<uint32_t>(_mm_movemask_epi8(e)); }
};

#ifdef __AVX2__
struct Avx2 {
  using Vec = __m256i;
  using Eq = __m256i;
  static constexpr size_t kBytes = 32;
  static constexpr uint64_t kAllEqual = 0xFFFFFFFFu;
  static Vec Load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }
  static void Store(char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<Vec*>(p), v); }
  static void StoreAligned(char* p, Vec v) { _mm256_store_si256(reinterpret_cast<Vec*>(p), v); }
  static void Stream(char* p, Vec v) { _mm256_stream_si256(reinterpret_cast<Vec*>(p), v); }
  static Eq Equal(Vec x, Vec y) { return _mm256_cmpeq_epi8(x, y); }
  static Eq And(Eq x, Eq y) { return _mm256_and_si256(x, y); }
  static uint64_t Mask(Eq e) { return static_cast<uint32_t>(_mm256_movemask_epi8(e)); }
};
#endif

#ifdef __AVX512BW__
struct Avx512 {
  using Vec = __m512i;
  using Eq = __mmask64;
  static constexpr size_t kBytes = 64;
  static constexpr uint64_t kAllEqual = ~uint64_t{0};
  static Vec Load(const char* p) { return _mm512_loadu_si512(p); }
  static void Store(char* p, Vec v) { _mm512_storeu_si512(p, v); }
  static void StoreAligned(char* p, Vec v) { _mm512_store_si512(p, v); }
  static void Stream(char* p, Vec v) { _mm512_stream_si512(reinterpret_cast<Vec*>(p), v); }
  static Eq Equal(Vec x, Vec y) { return _mm512_cmpeq_epi8_mask(x, y); }
  static Eq And(Eq x, Eq y) { return x & y; }
  static uint64_t Mask(Eq e) { return e; }
};
#endif

// Copies four vectors from s to d; all four are loaded before any is stored.
template <typename V, bool kAligned, bool kStream>
inline void CopyFour(char* d, const char* s) {
  constexpr size_t k = V::kBytes;
  const typename V::Vec v0 = V::Load(s), v1 = V::Load(s + k), v2 = V::Load(s + 2 * k),
                        v3 = V::Load(s + 3 * k);
  if constexpr (kStream) {
    V::Stream(d, v0), V::Stream(d + k, v1), V::Stream(d + 2 * k, v2), V::Stream(d + 3 * k, v3);
  } else if constexpr (kAligned) {
    V::StoreAligned(d, v0), V::StoreAligned(d + k, v1), V::StoreAligned(d + 2 * k, v2),
        V::StoreAligned(d + 3 * k, v3);
  } else {
    V::Store(d, v0), V::Store(d + k, v1), V::Store(d + 2 * k, v2), V::Store(d + 3 * k, v3);
  }
}

// The forward bulk copy of n > 8 vectors, for a destination below the source or apart from it.
// The first vector and the last four are loaded up front and stored last, so the loop may start at
// the first aligned destination address and stop short of the end.
template <typename V, bool kPrefetch, bool kStream>
void CopyForward(char* d, const char* s, size_t n) {
  constexpr size_t k = V::kBytes;
  const typename V::Vec head = V::Load(s);
  const typename V::Vec t0 = V::Load(s + n - 4 * k), t1 = V::Load(s + n - 3 * k),
                        t2 = V::Load(s + n - 2 * k), t3 = V::Load(s + n - k);
  const size_t skip = k - (reinterpret_cast<uintptr_t>(d) & (k - 1));
  char* dp = d + skip;
  const char* sp = s + skip;
  char* const stop = d + n - 4 * k;
  while (dp + 4 * k < stop) {
    if constexpr (kPrefetch) _mm_prefetch(sp + kPrefetchAheadBytes, _MM_HINT_T0);
    CopyFour<V, true, kStream>(dp, sp);
    CopyFour<V, true, kStream>(dp + 4 * k, sp + 4 * k);
    dp += 8 * k;
    sp += 8 * k;
  }
  if (dp < stop) CopyFour<V, true, kStream>(dp, sp);
  if constexpr (kStream) _mm_sfence();
  char* const t = d + n - 4 * k;
  V::Store(t, t0), V::Store(t + k, t1), V::Store(t + 2 * k, t2), V::Store(t + 3 * k, t3);
  V::Store(d, head);
}

// The backward bulk copy of n > 8 vectors, for a destination that overlaps the source from above:
// the mirror image of CopyForward, from the last aligned destination address downwards.
template <typename V, bool kPrefetch>
void CopyBackward(char* d, const char* s, size_t n) {
  constexpr size_t k = V::kBytes;
  const typename V::Vec h0 = V::Load(s), h1 = V::Load(s + k), h2 = V::Load(s + 2 * k),
                        h3 = V::Load(s + 3 * k);
  const typename V::Vec tail = V::Load(s + n - k);
  const size_t skip = reinterpret_cast<uintptr_t>(d + n) & (k - 1);
  char* dp = d + n - skip;
  const char* sp = s + n - skip;
  char* const stop = d + 4 * k;
  while (dp > stop) {
    dp -= 4 * k;
    sp -= 4 * k;
    if constexpr (kPrefetch) _mm_prefetch(sp - kPrefetchAheadBytes, _MM_HINT_T0);
    CopyFour<V, true, false>(dp, sp);
  }
  V::Store(d, h0), V::Store(d + k, h1), V::Store(d + 2 * k, h2), V::Store(d + 3 * k, h3);
  V::Store(d + n - k, tail);
}

// Copies n > 8 vectors: backward when the destination overlaps the source from above; when the
// ranges are apart, with non-temporal stores past the threshold or with the string instruction in
// its window; else forward.
template <typename V>
void CopyBulk(char* d, const char* s, size_t n) {
  const bool prefetch = prefetch::g_enable_prefetches;
  const uintptr_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
  if (distance < n) {
    if (distance == 0) return;
    prefetch ? CopyBackward<V, true>(d, s, n) : CopyBackward<V, false>(d, s, n);
    return;
  }
  const uintptr_t back_distance = reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(d);
  if (back_distance >= n) {  // apart
    if (n >= g_non_temporal_copy_bytes) {
      prefetch ? CopyForward<V, true, true>(d, s, n) : CopyForward<V, false, true>(d, s, n);
      return;
    }
    if (n >= g_string_copy_min_bytes && n < g_string_copy_max_bytes) {
      asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
      return;
    }
  }
  prefetch ? CopyForward<V, true, false>(d, s, n) : CopyForward<V, false, false>(d, s, n);
}

// Copies n > 32 bytes. Up to eight vectors every load precedes every store.
template <typename V>
inline void* CopyAbove32(void* dst, const void* src, size_t n) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  constexpr size_t k = V::kBytes;
  using Vec = typename V::Vec;
#ifdef __AVX2__
  if constexpr (k > 32) {
    if (n <= 64) {
      const __m256i head = Avx2::Load(s), tail = Avx2::Load(s + n - 32);
      Avx2::Store(d, head), Avx2::Store(d + n - 32, tail);
      return dst;
    }
  }
#endif
  if (n <= 2 * k) {  // not for vectors of 16 bytes
    const Vec head = V::Load(s), tail = V::Load(s + n - k);
    V::Store(d, head), V::Store(d + n - k, tail);
    return dst;
  }
  if (n <= 4 * k) {
    const Vec h0 = V::Load(s), h1 = V::Load(s + k);
    const Vec t0 = V::Load(s + n - 2 * k), t1 = V::Load(s + n - k);
    V::Store(d, h0), V::Store(d + k, h1), V::Store(d + n - 2 * k, t0), V::Store(d + n - k, t1);
    return dst;
  }
  if (n <= 8 * k) {
    const Vec h0 = V::Load(s), h1 = V::Load(s + k), h2 = V::Load(s + 2 * k),
              h3 = V::Load(s + 3 * k);
    const Vec t0 = V::Load(s + n - 4 * k), t1 = V::Load(s + n - 3 * k), t2 = V::Load(s + n - 2 * k),
              t3 = V::Load(s + n - k);
    V::Store(d, h0), V::Store(d + k, h1), V::Store(d + 2 * k, h2), V::Store(d + 3 * k, h3);
    char* const t = d + n - 4 * k;
    V::Store(t, t0), V::Store(t + k, t1), V::Store(t + 2 * k, t2), V::Store(t + 3 * k, t3);
    return dst;
  }
  CopyBulk<V>(d, s, n);
  return dst;
}

template <typename V>
inline void* Copy(void* dst, const void* src, size_t n) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (n < 16) {
    CopyBelow16(d, s, n);
  } else if (n <= 32) {
    Copy16To32(d, s, n);
  } else {
    CopyAbove32<V>(d, s, n);
  }
  return dst;
}

// The order of the n bytes from `at` on, for vectors of at most 32 bytes and k < n <= 2k: one
// mask of differing bytes made of two overlapping vectors.
template <typename V>
inline int CompareTwo(const char* a, const char* b, size_t at, size_t n) {
  static_assert(V::kBytes <= 32);
  constexpr size_t k = V::kBytes;
  const uint64_t head = V::Mask(V::Equal(V::Load(a + at), V::Load(b + at))) ^ V::kAllEqual;
  const uint64_t tail =
      V::Mask(V::Equal(V::Load(a + at + n - k), V::Load(b + at + n - k))) ^ V::kAllEqual;
  const uint64_t diff = head | (tail << (n - k));
  return diff != 0 ? ByteOrder(a, b, at + __builtin_ctzll(diff)) : 0;
}

// The order of the vectors at the ascending offsets o0 <= o1 (<= o2 <= o3) when they differ, else
// 0. Equality of all of them is tested first, with one branch.
template <typename V>
inline int CompareTwoAt(const char* a, const char* b, size_t o0, size_t o1) {
  const typename V::Eq e0 = V::Equal(V::Load(a + o0), V::Load(b + o0));
  const typename V::Eq e1 = V::Equal(V::Load(a + o1), V::Load(b + o1));
  if (V::Mask(V::And(e0, e1)) == V::kAllEqual) return 0;
  const uint64_t diff = V::Mask(e0) ^ V::kAllEqual;
  if (diff != 0) return ByteOrder(a, b, o0 + __builtin_ctzll(diff));
  return ByteOrder(a, b, o1 + __builtin_ctzll(V::Mask(e1) ^ V::kAllEqual));
}

template <typename V>
inline int CompareFourAt(const char* a, const char* b, size_t o0, size_t o1, size_t o2,
                         size_t o3) {
  const typename V::Eq e0 = V::Equal(V::Load(a + o0), V::Load(b + o0));
  const typename V::Eq e1 = V::Equal(V::Load(a + o1), V::Load(b + o1));
  const typename V::Eq e2 = V::Equal(V::Load(a + o2), V::Load(b + o2));
  const typename V::Eq e3 = V::Equal(V::Load(a + o3), V::Load(b + o3));
  if (V::Mask(V::And(V::And(e0, e1), V::And(e2, e3))) == V::kAllEqual) return 0;
  uint64_t diff = V::Mask(e0) ^ V::kAllEqual;
  if (diff != 0) return ByteOrder(a, b, o0 + __builtin_ctzll(diff));
  diff = V::Mask(e1) ^ V::kAllEqual;
  if (diff != 0) return ByteOrder(a, b, o1 + __builtin_ctzll(diff));
  diff = V::Mask(e2) ^ V::kAllEqual;
  if (diff != 0) return ByteOrder(a, b, o2 + __builtin_ctzll(diff));
  return ByteOrder(a, b, o3 + __builtin_ctzll(V::Mask(e3) ^ V::kAllEqual));
}

template <typename V>
inline int CompareFour(const char* a, const char* b, size_t at) {
  constexpr size_t k = V::kBytes;
  return CompareFourAt<V>(a, b, at, at + k, at + 2 * k, at + 3 * k);
}

// Compares n > 32 bytes: whole vectors in ascending order, four at a time in the bulk, the first
// unequal vector deciding by its first unequal byte. The last vectors overlap earlier ones, whose
// bytes are then known to be equal, so the first difference found is the first one in memory.
template <typename V>
inline int CompareAbove32(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  constexpr size_t k = V::kBytes;
  int r;
#ifdef __AVX2__
  if constexpr (k > 32) {
    if (n <= 64) return CompareTwo<Avx2>(a, b, 0, n);
  }
#endif
  if constexpr (k <= 32) {
    if (n <= 2 * k) return CompareTwo<V>(a, b, 0, n);  // not for vectors of 16 bytes
    if (n <= 4 * k) {
      if ((r = CompareTwo<V>(a, b, 0, 2 * k)) != 0) return r;
      return CompareTwo<V>(a, b, n - 2 * k, 2 * k);
    }
  } else {
    if (n <= 2 * k) return CompareTwoAt<V>(a, b, 0, n - k);
    if (n <= 4 * k) return CompareFourAt<V>(a, b, 0, k, n - 2 * k, n - k);
  }
  size_t at = 0;
  if (n >= 32 * k) {
    // After the first four vectors, the loads from a are aligned: they then never straddle a
    // cache line. Shorter runs gain less than the extra block costs.
    if ((r = CompareFour<V>(a, b, 0)) != 0) return r;
    at = 4 * k - (reinterpret_cast<uintptr_t>(a) & (k - 1));
  }
  for (;;) {
    const size_t block = at + 4 * k <= n ? at : n - 4 * k;
    if ((r = CompareFour<V>(a, b, block)) != 0) return r;
    at = block + 4 * k;
    if (at >= n) return 0;
  }
}

template <typename V>
inline int Compare(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  if (n < 16) return CompareBelow16(a, b, n);
  if (n <= 32) return Compare16To32(a, b, n);
  return CompareAbove32<V>(a, b, n);
}

}  // namespace
}  // namespace base_internal

#endif  // BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_
