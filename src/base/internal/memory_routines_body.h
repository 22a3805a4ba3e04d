// The bodies of the copy and compare routines, written once over a vector type and compiled once
// per instruction set: memory_routines.cc builds them with 16-byte SSE vectors,
// memory_routines_avx2.cc with 32-byte AVX2 vectors and memory_routines_avx512.cc with 64-byte
// AVX-512 vectors.
//
// Everything here has internal linkage on purpose: the translation units are compiled for
// different instruction sets, and an inline function shared between them could be merged by the
// linker into the copy built for the wider set, which the narrower path must never run.
//
// Each size class of a variant is a function of its own; the variant itself (memory_routines*.cc)
// is a ladder of size tests that jumps into one. No function here calls anything but another of
// them, locks or allocates; all of them are async-signal-safe.
#ifndef BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_
#define BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/internal/memory_routines.h"
#include "base/memory_routines.h"

namespace base_internal {
namespace {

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
  if (__builtin_expect(n >= 8, 1)) {
    const uint64_t head = *reinterpret_cast<const U64*>(s);
    const uint64_t tail = *reinterpret_cast<const U64*>(s + n - 8);
    *reinterpret_cast<U64*>(d) = head;
    *reinterpret_cast<U64*>(d + n - 8) = tail;
    return;
  }
  if (__builtin_expect(n >= 4, 1)) {
    const uint32_t head = *reinterpret_cast<const U32*>(s);
    const uint32_t tail = *reinterpret_cast<const U32*>(s + n - 4);
    *reinterpret_cast<U32*>(d) = head;
    *reinterpret_cast<U32*>(d + n - 4) = tail;
    return;
  }
  if (n != 0) {
    // One, two or three bytes: the first, the middle and the last, some of them the same byte.
    const char first = s[0], middle = s[n >> 1], last = s[n - 1];
    d[0] = first;
    d[n >> 1] = middle;
    d[n - 1] = last;
  }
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
  if (__builtin_expect(n >= 8, 1)) {
    const uint64_t x = __builtin_bswap64(*reinterpret_cast<const U64*>(a));
    const uint64_t y = __builtin_bswap64(*reinterpret_cast<const U64*>(b));
    if (x != y) return WordOrder(x, y);
    return WordOrder(__builtin_bswap64(*reinterpret_cast<const U64*>(a + n - 8)),
                     __builtin_bswap64(*reinterpret_cast<const U64*>(b + n - 8)));
  }
  if (__builtin_expect(n >= 4, 1)) {
    // The first four bytes and the last four (overlapping for n < 8), in memory order.
    const uint64_t x = (uint64_t{__builtin_bswap32(*reinterpret_cast<const U32*>(a))} << 32) |
                       __builtin_bswap32(*reinterpret_cast<const U32*>(a + n - 4));
    const uint64_t y = (uint64_t{__builtin_bswap32(*reinterpret_cast<const U32*>(b))} << 32) |
                       __builtin_bswap32(*reinterpret_cast<const U32*>(b + n - 4));
    return WordOrder(x, y);
  }
  if (n != 0) {
    // One, two or three bytes as the first, the middle and the last: a byte that appears twice
    // sits at the same places on both sides, so the order of the triples is that of the bytes.
    const uint32_t x = (uint32_t{static_cast<unsigned char>(a[0])} << 16) |
                       (uint32_t{static_cast<unsigned char>(a[n >> 1])} << 8) |
                       static_cast<unsigned char>(a[n - 1]);
    const uint32_t y = (uint32_t{static_cast<unsigned char>(b[0])} << 16) |
                       (uint32_t{static_cast<unsigned char>(b[n >> 1])} << 8) |
                       static_cast<unsigned char>(b[n - 1]);
    return WordOrder(x, y);
  }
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
__attribute__((noinline)) void* CopyBulk(char* d, const char* s, size_t n) {
  void* const dst = d;
  const bool prefetch = prefetch::g_enable_prefetches;
  const uintptr_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);
  if (distance < n) {
    if (distance == 0) return dst;
    prefetch ? CopyBackward<V, true>(d, s, n) : CopyBackward<V, false>(d, s, n);
    return dst;
  }
  const uintptr_t back_distance = reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(d);
  if (back_distance >= n) {  // apart
    if (n >= g_non_temporal_copy_bytes) {
      prefetch ? CopyForward<V, true, true>(d, s, n) : CopyForward<V, false, true>(d, s, n);
      return dst;
    }
    if (n >= g_string_copy_min_bytes && n < g_string_copy_max_bytes) {
      asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
      return dst;
    }
  }
  prefetch ? CopyForward<V, true, false>(d, s, n) : CopyForward<V, false, false>(d, s, n);
  return dst;
}

// Copies 2 * k < n <= 4 * k bytes with four vectors of k bytes, every load before every store.
template <typename V>
inline void CopyFourOverlapping(char* d, const char* s, size_t n) {
  constexpr size_t k = V::kBytes;
  const typename V::Vec h0 = V::Load(s), h1 = V::Load(s + k), t0 = V::Load(s + n - 2 * k),
                        t1 = V::Load(s + n - k);
  V::Store(d, h0), V::Store(d + k, h1), V::Store(d + n - 2 * k, t0), V::Store(d + n - k, t1);
}

// Copies 4 * k < n <= 8 * k bytes with eight vectors of k bytes, every load before every store.
template <typename V>
inline void CopyEightOverlapping(char* d, const char* s, size_t n) {
  constexpr size_t k = V::kBytes;
  const typename V::Vec h0 = V::Load(s), h1 = V::Load(s + k), h2 = V::Load(s + 2 * k),
                        h3 = V::Load(s + 3 * k);
  const typename V::Vec t0 = V::Load(s + n - 4 * k), t1 = V::Load(s + n - 3 * k),
                        t2 = V::Load(s + n - 2 * k), t3 = V::Load(s + n - k);
  V::Store(d, h0), V::Store(d + k, h1), V::Store(d + 2 * k, h2), V::Store(d + 3 * k, h3);
  char* const t = d + n - 4 * k;
  V::Store(t, t0), V::Store(t + k, t1), V::Store(t + 2 * k, t2), V::Store(t + 3 * k, t3);
}

// The size classes of the copy, each its own function ending in its own return. Each variant's
// entry (memory_routines*.cc) is a function declared naked: a ladder of size tests in ascending
// order, each a conditional jump straight into its class. Every class is thus reached with one
// taken branch and returns to the caller itself; compiled code would add a jump to a shared exit.
// Up to eight vectors every load precedes every store.
template <typename V>
__attribute__((noinline)) void* CopyBelow16Bytes(void* dst, const void* src, size_t n) {
  CopyBelow16(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

template <typename V>
__attribute__((noinline)) void* Copy16To32Bytes(void* dst, const void* src, size_t n) {
  Copy16To32(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

template <typename V>
__attribute__((noinline)) void* CopyTwoVectors(void* dst, const void* src, size_t n) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  const typename V::Vec head = V::Load(s), tail = V::Load(s + n - V::kBytes);
  V::Store(d, head), V::Store(d + n - V::kBytes, tail);
  return dst;
}

template <typename V>
__attribute__((noinline)) void* CopyFourVectors(void* dst, const void* src, size_t n) {
  CopyFourOverlapping<V>(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

template <typename V>
__attribute__((noinline)) void* CopyEightVectors(void* dst, const void* src, size_t n) {
  CopyEightOverlapping<V>(static_cast<char*>(dst), static_cast<const char*>(src), n);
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

// The size classes of the compare, each its own function, for ladders built like the copy's.
template <typename V>
__attribute__((noinline)) int CompareBelow16Bytes(const void* a, const void* b, size_t n) {
  return CompareBelow16(static_cast<const char*>(a), static_cast<const char*>(b), n);
}

template <typename V>
__attribute__((noinline)) int Compare16To32Bytes(const void* a, const void* b, size_t n) {
  return Compare16To32(static_cast<const char*>(a), static_cast<const char*>(b), n);
}

// k < n <= 4k bytes, for vectors of at most 32 bytes: two vectors or two pairs of them.
template <typename V>
__attribute__((noinline)) int CompareUpToFourVectors(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  constexpr size_t k = V::kBytes;
  if (n <= 2 * k) return CompareTwo<V>(a, b, 0, n);
  const int r = CompareTwo<V>(a, b, 0, 2 * k);
  return r != 0 ? r : CompareTwo<V>(a, b, n - 2 * k, 2 * k);
}

// n > 4k bytes: whole vectors in ascending order, four at a time, the first unequal vector
// deciding by its first unequal byte. The last vectors overlap earlier ones, whose bytes are then
// known to be equal, so the first difference found is the first one in memory.
template <typename V>
__attribute__((noinline)) int CompareBulk(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  constexpr size_t k = V::kBytes;
  int r;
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

}  // namespace
}  // namespace base_internal

#endif  // BASE_INTERNAL_MEMORY_ROUTINES_BODY_H_
