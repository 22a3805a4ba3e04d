// The memory copy and compare routines, their SSE variants and the choice of width and thresholds.
// This file is compiled without the compiler's knowledge of the C library's string functions, so
// that nothing in it is turned back into a call of memcpy.
#include "base/memory_routines.h"

#include <cpuid.h>

#include <cstdint>

#include "pcmalloc/experiments.h"
#include "base/internal/memory_routines.h"
#include "base/internal/memory_routines_body.h"

namespace prefetch {

bool g_enable_prefetches = false;

namespace {

struct PrefetchSwitchInit {
  PrefetchSwitchInit() {
    g_enable_prefetches =
        !pcmalloc::IsExperimentActive(pcmalloc::Experiment::DISABLE_MEMCPY_SOFTWARE_PREFETCH);
  }
} prefetch_switch_init;

}  // namespace
}  // namespace prefetch

namespace base_internal {

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);
using CompareFn = int (*)(const void*, const void*, size_t);

constexpr size_t kDefaultNonTemporalBytes = size_t{8} << 20;
constexpr size_t kMinNonTemporalBytes = size_t{1} << 20;
// Below this the vector loops beat the string copy instruction.
constexpr size_t kStringCopyMinBytes = 4096;

constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr unsigned kLeaf7EbxBmi2 = 1u << 8;
constexpr unsigned kLeaf7EbxErms = 1u << 9;
constexpr unsigned kLeaf7EbxAvx512f = 1u << 16;
constexpr unsigned kLeaf7EbxAvx512bw = 1u << 30;
constexpr unsigned kLeaf7EbxAvx512vl = 1u << 31;
constexpr unsigned kLeaf7Sub1EaxAvxVnni = 1u << 4;
constexpr uint64_t kXcr0AvxState = 0x6;
constexpr uint64_t kXcr0Avx512State = 0xE6;
constexpr unsigned kIntelCacheLeaf = 4;
constexpr unsigned kAmdCacheLeaf = 0x8000001D;
constexpr unsigned kAmdL2Leaf = 0x80000006;
constexpr unsigned kMaxCacheSubleaves = 16;

// The choice of width runs from the pre-initialisation array, possibly before the sanitizers have
// started: the functions on that path carry no sanitizer instrumentation.
#define VORNEL_EARLY \
  __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize("undefined"), noinline))

VORNEL_EARLY uint64_t ReadXcr0() {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t{hi} << 32) | lo;
}

struct Processor {
  unsigned max_leaf = 0;
  bool avx2 = false;
  bool avx512 = false;
  bool string_copy = false;  // the string instructions are fast (ERMS)
  bool amd = false;
};

// What the pre-initialisation array's probe found, for the thresholds' initialiser to reuse
// rather than read CPUID again; written once, before any static initialiser or thread runs.
bool early_probe_done = false;
Processor early_probe;

VORNEL_EARLY Processor Inspect() {
  Processor p;
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  p.max_leaf = eax;
  p.amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
  if (p.max_leaf < 7) return p;
  __cpuid(1, eax, ebx, ecx, edx);
  const bool osxsave = (ecx & kLeaf1EcxOsxsave) != 0;
  const bool avx = (ecx & kLeaf1EcxAvx) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const unsigned leaf7_ebx = ebx;
  p.string_copy = (leaf7_ebx & kLeaf7EbxErms) != 0;
  if (!osxsave || !avx) return p;
  const uint64_t xcr0 = ReadXcr0();
  if ((xcr0 & kXcr0AvxState) != kXcr0AvxState) return p;
  p.avx2 = (leaf7_ebx & kLeaf7EbxAvx2) != 0;
  constexpr unsigned kAvx512 =
      kLeaf7EbxAvx512f | kLeaf7EbxAvx512bw | kLeaf7EbxAvx512vl | kLeaf7EbxBmi2;
  if ((leaf7_ebx & kAvx512) != kAvx512 || (xcr0 & kXcr0Avx512State) != kXcr0Avx512State) return p;
  // Intel parts before those with AVX-VNNI lower the clock of a core that runs 512-bit
  // instructions, which would cost the rest of the program more than the copies gain.
  __cpuid_count(7, 1, eax, ebx, ecx, edx);
  p.avx512 = p.amd || (eax & kLeaf7Sub1EaxAvxVnni) != 0;
  return p;
}

}  // namespace

// Runs before every static initialiser of the program, the shared libraries' included: from then
// on the process's entry points take the variant of the widest vectors this processor runs well.
// Until then they take the SSE variant.
extern "C" VORNEL_EARLY void VornelChooseMemoryRoutines() {
  const Processor p = Inspect();
  g_vector_bytes = p.avx512 ? 64 : p.avx2 ? 32 : 16;
  early_probe = p;
  early_probe_done = true;
}

#undef VORNEL_EARLY

namespace {

// The size in bytes of the largest cache the deterministic cache leaf describes (Intel's leaf 4 or
// AMD's 0x8000001D, which share their layout) on the processor `p` describes, or 0.
size_t LargestCacheBytes(const Processor& p) {
  unsigned eax, ebx, ecx, edx;
  const unsigned leaf = p.amd ? kAmdCacheLeaf : kIntelCacheLeaf;
  const unsigned max_leaf = p.amd ? __get_cpuid_max(leaf & 0x80000000, nullptr) : p.max_leaf;
  if (max_leaf < leaf) return 0;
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

// The second-level cache of an AMD processor in bytes, or 0.
size_t AmdL2Bytes() {
  unsigned eax, ebx, ecx, edx;
  // unsigned in g++'s header, int in clang's
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < kAmdL2Leaf) return 0;
  __cpuid(kAmdL2Leaf, eax, ebx, ecx, edx);
  return size_t{ecx >> 16} << 10;
}

// Runs ahead of the program's other static initialisers; calls made before it use the default
// thresholds, which are correct everywhere.
__attribute__((constructor(101))) void ChooseMemoryThresholds() {
  // Without the pre-initialisation array (a shared object has none) the probe runs here.
  const Processor p = early_probe_done ? early_probe : Inspect();
  const bool amd = p.amd;
  const size_t cache = LargestCacheBytes(p);
  size_t threshold = cache == 0 ? kDefaultNonTemporalBytes : cache / 4 * 3;
  if (threshold < kMinNonTemporalBytes) threshold = kMinNonTemporalBytes;
  g_non_temporal_copy_bytes = threshold;

  if (p.string_copy) {
    g_string_copy_min_bytes = kStringCopyMinBytes;
    // On AMD processors the string copy falls behind the vector loops once the data leaves the
    // second-level cache.
    const size_t l2 = amd ? AmdL2Bytes() : 0;
    g_string_copy_max_bytes = l2 != 0 ? l2 : threshold;
  }
}

}  // namespace

size_t g_vector_bytes = 16;
size_t g_non_temporal_copy_bytes = kDefaultNonTemporalBytes;
size_t g_string_copy_min_bytes = 0;
size_t g_string_copy_max_bytes = 0;

size_t MemoryRoutinesVectorBytes() { return g_vector_bytes; }

void* CopyBelow16Sse(void* dst, const void* src, size_t n) {
  CopyBelow16(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

void* Copy16To32Sse(void* dst, const void* src, size_t n) {
  Copy16To32(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

__attribute__((naked)) void* CopySse(void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t"
      "cmp $64, %%rdx\n\tjbe %P2\n\t"
      "cmp $128, %%rdx\n\tjbe %P3\n\t"
      "jmp %P4"
      :
      : "i"(&CopyBelow16Bytes<Sse>), "i"(&Copy16To32Bytes<Sse>), "i"(&CopyFourVectors<Sse>),
        "i"(&CopyEightVectors<Sse>), "i"(&CopyBulk<Sse>));
}

__attribute__((naked)) int CompareSse(const void*, const void*, size_t) {
  asm("cmp $15, %%rdx\n\tjbe %P0\n\t"
      "cmp $32, %%rdx\n\tjbe %P1\n\t"
      "cmp $64, %%rdx\n\tjbe %P2\n\t"
      "jmp %P3"
      :
      : "i"(&CompareBelow16Bytes<Sse>), "i"(&Compare16To32Bytes<Sse>),
        "i"(&CompareUpToFourVectors<Sse>), "i"(&CompareBulk<Sse>));
}

}  // namespace base_internal

extern "C" __attribute__((section(".preinit_array"), used)) void (*const
    VornelRuntimeMemoryRoutinesChoice)() = &base_internal::VornelChooseMemoryRoutines;
