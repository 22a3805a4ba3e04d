// The process-wide memcmp and memcpy. This file is compiled without the compiler's knowledge of the
// C library's string functions, so that nothing in it is turned back into a call of memcpy.
#include "base/memory_routines.h"

#include <immintrin.h>

#include <cstdint>

#include "base/internal/experiments.h"

namespace prefetch {

bool g_enable_prefetches = false;

namespace {

struct PrefetchSwitchInit {
  PrefetchSwitchInit() {
    g_enable_prefetches = !pcmalloc::IsExperimentActive(
        pcmalloc::Experiment::DISABLE_MEMCPY_SOFTWARE_PREFETCH);
  }
} prefetch_switch_init;

}  // namespace
}  // namespace prefetch

namespace base_internal {
namespace {

using Vec = __m128i;
typedef uint16_t U16 __attribute__((may_alias, aligned(1)));
typedef uint32_t U32 __attribute__((may_alias, aligned(1)));
typedef uint64_t U64 __attribute__((may_alias, aligned(1)));

constexpr size_t kBlockAlign = 32;
constexpr size_t kLargeCopyBytes = 128;
// The last offset of the final 32-byte block up to which 128-byte blocks serve a copy.
constexpr size_t kMediumCopyLimit = 351;
constexpr size_t kCompareAlignBytes = 512;

inline Vec Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }
inline void Store(char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<Vec*>(p), v); }
inline void StoreAligned(char* p, Vec v) { _mm_store_si128(reinterpret_cast<Vec*>(p), v); }
inline void Prefetch(const char* p) { _mm_prefetch(p, _MM_HINT_T0); }

// Copies `kVecs` 16-byte pieces to a 32-byte aligned destination; the whole block is loaded
// before any of it is stored.
template <int kVecs>
inline void CopyBlock(char* d, const char* s) {
  Vec v[kVecs];
  for (int i = 0; i < kVecs; ++i) v[i] = Load(s + 16 * i);
  for (int i = 0; i < kVecs; ++i) StoreAligned(d + 16 * i, v[i]);
}

// Below 128 bytes every load precedes every store, so overlapping ranges copy correctly.
inline void CopySmall(char* d, const char* s, size_t n) {
  if (n <= 4) {
    switch (n) {
      case 0:
        return;
      case 1:
        *d = *s;
        return;
      case 2:
        *reinterpret_cast<U16*>(d) = *reinterpret_cast<const U16*>(s);
        return;
      case 3: {
        char c = s[2];
        uint16_t w = *reinterpret_cast<const U16*>(s);
        d[2] = c;
        *reinterpret_cast<U16*>(d) = w;
        return;
      }
      default:
        *reinterpret_cast<U32*>(d) = *reinterpret_cast<const U32*>(s);
        return;
    }
  }
  if (n < 8) {
    uint32_t head = *reinterpret_cast<const U32*>(s);
    uint32_t tail = *reinterpret_cast<const U32*>(s + n - 4);
    *reinterpret_cast<U32*>(d) = head;
    *reinterpret_cast<U32*>(d + n - 4) = tail;
    return;
  }
  if (n < 16) {
    uint64_t head = *reinterpret_cast<const U64*>(s);
    uint64_t tail = *reinterpret_cast<const U64*>(s + n - 8);
    *reinterpret_cast<U64*>(d) = head;
    *reinterpret_cast<U64*>(d + n - 8) = tail;
    return;
  }
  if (n < 32) {
    Vec head = Load(s);
    Vec tail = Load(s + n - 16);
    Store(d, head);
    Store(d + n - 16, tail);
    return;
  }
  if (n < 64) {
    Vec h0 = Load(s), h1 = Load(s + 16);
    Vec t0 = Load(s + n - 32), t1 = Load(s + n - 16);
    Store(d, h0);
    Store(d + 16, h1);
    Store(d + n - 32, t0);
    Store(d + n - 16, t1);
    return;
  }
  Prefetch(s + 64);
  Vec h[4], t[4];
  for (int i = 0; i < 4; ++i) h[i] = Load(s + 16 * i);
  for (int i = 0; i < 4; ++i) t[i] = Load(s + n - 64 + 16 * i);
  for (int i = 0; i < 4; ++i) Store(d + 16 * i, h[i]);
  for (int i = 0; i < 4; ++i) Store(d + n - 64 + 16 * i, t[i]);
}

// The copy of overlapping ranges of 128 bytes or more: front to back when the destination lies
// below the source, back to front otherwise, each 16-byte piece loaded before it is stored.
void MoveOverlapping(char* d, const char* s, size_t n) {
  if (d == s) return;
  if (d < s) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) Store(d + i, Load(s + i));
    for (; i < n; ++i) d[i] = s[i];
    return;
  }
  size_t i = n;
  for (; i >= 16; i -= 16) Store(d + i - 16, Load(s + i - 16));
  while (i > 0) {
    --i;
    d[i] = s[i];
  }
}

// Orders two words like their bytes in memory.
inline int CompareWords(uint64_t a, uint64_t b) {
  return (a > b) - (a < b);
}
inline int Compare64(const char* a, const char* b) {
  return CompareWords(__builtin_bswap64(*reinterpret_cast<const U64*>(a)),
                      __builtin_bswap64(*reinterpret_cast<const U64*>(b)));
}
inline int Compare32(const char* a, const char* b) {
  return CompareWords(__builtin_bswap32(*reinterpret_cast<const U32*>(a)),
                      __builtin_bswap32(*reinterpret_cast<const U32*>(b)));
}
inline int Compare16(const char* a, const char* b) {
  return CompareWords(__builtin_bswap16(*reinterpret_cast<const U16*>(a)),
                      __builtin_bswap16(*reinterpret_cast<const U16*>(b)));
}
inline int Compare8(const char* a, const char* b) {
  return CompareWords(static_cast<unsigned char>(*a), static_cast<unsigned char>(*b));
}

// Compares one 16-byte block: the lower 8 bytes decide when they differ.
inline int Compare128(const char* a, const char* b) {
  int r = Compare64(a, b);
  return r != 0 ? r : Compare64(a + 8, b + 8);
}

// n of 17 or more: equality of whole blocks first, then the order inside the first unequal one.
int CompareBlocks(const char* a, const char* b, size_t n) {
  for (size_t off = 0; off < n - 16; off += 16) {
    Vec diff = _mm_xor_si128(Load(a + off), Load(b + off));
    if (!_mm_testz_si128(diff, diff)) return Compare128(a + off, b + off);
  }
  return Compare128(a + n - 16, b + n - 16);
}

}  // namespace

void* CopyMemory(void* dst, const void* src, size_t n, bool prefetch) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  if (n < kLargeCopyBytes) {
    CopySmall(d, s, n);
    return dst;
  }
  if (d < s + n && s < d + n) {
    MoveOverlapping(d, s, n);
    return dst;
  }
  Prefetch(s + 64);
  Prefetch(s + 128);
  Vec first0 = Load(s), first1 = Load(s + 16);
  Store(d, first0);
  Store(d + 16, first1);

  // Offsets from here on are relative to the destination rounded down to 32 bytes.
  const size_t misalign = reinterpret_cast<uintptr_t>(d) & (kBlockAlign - 1);
  char* base_d = d - misalign;
  const char* base_s = s - misalign;
  const size_t last = n + misalign - kBlockAlign;  // offset of the final 32 bytes
  size_t off = kBlockAlign;
  if (prefetch) {
    CopyBlock<6>(base_d + off, base_s + off);  // offsets 32 to 127
    off = 128;
    if (last <= kMediumCopyLimit) {
      if (last >= 256) {
        for (; off + 128 <= last; off += 128) {
          Prefetch(base_s + off + 64);
          Prefetch(base_s + off + 128);
          CopyBlock<8>(base_d + off, base_s + off);
        }
      }
    } else {
      do {
        Prefetch(base_s + off + 64);
        Prefetch(base_s + off + 128);
        Prefetch(base_s + off + 192);
        CopyBlock<12>(base_d + off, base_s + off);
        off += 192;
      } while (off + 192 <= last);
    }
    for (; off < last; off += kBlockAlign) CopyBlock<2>(base_d + off, base_s + off);
  } else {
    do {
      CopyBlock<2>(base_d + off, base_s + off);
      off += kBlockAlign;
    } while (off < last);
  }
  Vec final0 = Load(base_s + last), final1 = Load(base_s + last + 16);
  Store(base_d + last, final0);
  Store(base_d + last + 16, final1);
  return dst;
}

int CompareMemory(const void* pa, const void* pb, size_t n) {
  const char* a = static_cast<const char*>(pa);
  const char* b = static_cast<const char*>(pb);
  int r;
  switch (n) {
    case 0:
      return 0;
    case 1:
      return Compare8(a, b);
    case 2:
      return Compare16(a, b);
    case 3:
      r = Compare16(a, b);
      return r != 0 ? r : Compare8(a + 2, b + 2);
    case 4:
      return Compare32(a, b);
    case 5:
      r = Compare32(a, b);
      return r != 0 ? r : Compare8(a + 4, b + 4);
    case 6:
      r = Compare32(a, b);
      return r != 0 ? r : Compare16(a + 4, b + 4);
    case 7:
      r = Compare32(a, b);
      if (r != 0) return r;
      r = Compare16(a + 4, b + 4);
      return r != 0 ? r : Compare8(a + 6, b + 6);
    case 8:
      return Compare64(a, b);
    default:
      break;
  }
  if (n <= 16) {
    r = Compare64(a, b);
    return r != 0 ? r : Compare64(a + n - 8, b + n - 8);
  }
  if (n >= kCompareAlignBytes) {
    const size_t misalign = reinterpret_cast<uintptr_t>(a) & 15;
    if (misalign != 0) {
      r = Compare128(a, b);
      if (r != 0) return r;
      const size_t advance = 16 - misalign;
      a += advance;
      b += advance;
      n -= advance;
    }
  }
  return CompareBlocks(a, b, n);
}

}  // namespace base_internal

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) noexcept {
  return base_internal::CopyMemory(dst, src, n, prefetch::g_enable_prefetches);
}

void* memcpy_prefetch(void* dst, const void* src, size_t n) noexcept __attribute__((alias("memcpy")));

int memcmp(const void* a, const void* b, size_t n) noexcept {
  return base_internal::CompareMemory(a, b, n);
}

}  // extern "C"
