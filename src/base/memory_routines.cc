// The process-wide memcmp and memcpy, their SSE variants and the choice of width. This file is
// compiled without the compiler's knowledge of the C library's string functions, so that nothing in
// it is turned back into a call of memcpy.
#include "base/memory_routines.h"

#include <cpuid.h>

#include <cstdint>

#include "base/internal/experiments.h"
#include "base/internal/memory_routines.h"
#include "base/internal/memory_routines_body.h"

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

constexpr size_t kDefaultNonTemporalBytes = size_t{8} << 20;
constexpr size_t kMinNonTemporalBytes = size_t{1} << 20;

constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr uint64_t kXcr0SseAndAvxState = 0x6;
constexpr unsigned kIntelCacheLeaf = 4;
constexpr unsigned kAmdCacheLeaf = 0x8000001D;
constexpr unsigned kMaxCacheSubleaves = 16;

bool g_use_avx2 = false;

uint64_t ReadXcr0() {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

bool Avx2Usable() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & kLeaf1EcxOsxsave) == 0 || (ecx & kLeaf1EcxAvx) == 0) return false;
  if ((ReadXcr0() & kXcr0SseAndAvxState) != kXcr0SseAndAvxState) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & kLeaf7EbxAvx2) != 0;
}

// The size in bytes of the largest cache the deterministic cache leaf describes (Intel's leaf 4 or
// AMD's 0x8000001D, which share their layout), or 0.
size_t LargestCacheBytes() {
  unsigned eax, ebx, ecx, edx;
  unsigned leaf = kIntelCacheLeaf;
  if (__get_cpuid_max(0x80000000, nullptr) >= kAmdCacheLeaf) {
    __cpuid(0, eax, ebx, ecx, edx);
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // AuthenticAMD
    if (amd) leaf = kAmdCacheLeaf;
  }
  if (leaf == kIntelCacheLeaf && __get_cpuid_max(0, nullptr) < kIntelCacheLeaf) return 0;
  size_t largest = 0;
  for (unsigned sub = 0; sub < kMaxCacheSubleaves; ++sub) {
    __cpuid_count(leaf, sub, eax, ebx, ecx, edx);
    if ((eax & 0x1F) == 0) break;
    const size_t line = (ebx & 0xFFF) + 1;
    const size_t partitions = ((ebx >> 12) & 0x3FF) + 1;
    const size_t ways = ((ebx >> 22) & 0x3FF) + 1;
    const size_t sets = size_t{ecx} + 1;
    const size_t bytes = line * partitions * ways * sets;
    if (bytes > largest) largest = bytes;
  }
  return largest;
}

// Runs ahead of the program's other static initialisers; calls made before it take the SSE
// variants and the default threshold, which are correct everywhere.
__attribute__((constructor(101))) void ChooseMemoryRoutines() {
  const size_t cache = LargestCacheBytes();
  size_t threshold = cache == 0 ? kDefaultNonTemporalBytes : cache / 4 * 3;
  if (threshold < kMinNonTemporalBytes) threshold = kMinNonTemporalBytes;
  g_non_temporal_copy_bytes = threshold;
  g_use_avx2 = Avx2Usable();
}

}  // namespace

size_t g_non_temporal_copy_bytes = kDefaultNonTemporalBytes;

bool MemoryRoutinesUseAvx2() { return g_use_avx2; }

void* CopySse(void* dst, const void* src, size_t n) { return Copy<Sse>(dst, src, n); }

int CompareSse(const void* a, const void* b, size_t n) { return Compare<Sse>(a, b, n); }

void* CopySseAbove32(void* dst, const void* src, size_t n) {
  return CopyAbove32<Sse>(dst, src, n);
}

int CompareSseAbove32(const void* a, const void* b, size_t n) {
  return CompareAbove32<Sse>(a, b, n);
}

}  // namespace base_internal

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) noexcept {
  using namespace base_internal;
  if (n <= 32) {
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    n < 16 ? CopyBelow16(d, s, n) : Copy16To32(d, s, n);
    return dst;
  }
  return g_use_avx2 ? CopyAvx2Above32(dst, src, n) : CopySseAbove32(dst, src, n);
}

void* memcpy_prefetch(void* dst, const void* src, size_t n) noexcept __attribute__((alias("memcpy")));

int memcmp(const void* a, const void* b, size_t n) noexcept {
  using namespace base_internal;
  if (n <= 32) {
    const char* x = static_cast<const char*>(a);
    const char* y = static_cast<const char*>(b);
    return n < 16 ? CompareBelow16(x, y, n) : Compare16To32(x, y, n);
  }
  return g_use_avx2 ? CompareAvx2Above32(a, b, n) : CompareSseAbove32(a, b, n);
}

}  // extern "C"
