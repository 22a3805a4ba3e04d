#include "base/memory_routines.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/internal/memory_routines.h"
#include "testing/test.h"

extern "C" void* memcpy_prefetch(void* dst, const void* src, size_t n);

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);
using CompareFn = int (*)(const void*, const void*, size_t);

struct Variant {
  const char* name;
  CopyFn copy;
  CompareFn compare;
};

// The routines as callers see them and the variants this processor can run.
std::vector<Variant> Variants() {
  std::vector<Variant> out = {{"dispatched", &base::MemoryCopy, &base::MemoryCompare},
                              {"SSE", base_internal::CopySse, base_internal::CompareSse}};
  if (__builtin_cpu_supports("avx2")) {
    out.push_back({"AVX2", base_internal::CopyAvx2, base_internal::CompareAvx2});
  }
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("bmi2")) {
    out.push_back({"AVX-512", base_internal::CopyAvx512, base_internal::CompareAvx512});
  }
  return out;
}

constexpr size_t kMaxSize = 4096;
constexpr size_t kOffsets = 32;
// The thread sanitizer finds nothing in these single-threaded sweeps and slows them tenfold: under
// it they take every fourth offset; the other builds take all.
#ifdef __SANITIZE_THREAD__
constexpr size_t kOffsetStep = 4;
#else
constexpr size_t kOffsetStep = 1;
#endif
constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Pseudo-random bytes, never equal to the guard byte.
std::vector<unsigned char> Pattern(size_t n, uint32_t seed) {
  std::vector<unsigned char> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 16);
    if (c == kGuardByte) c = 0;
  }
  return out;
}

// The C library's own routines, the reference the tests hold ours to.
struct Reference {
  CopyFn copy;
  CompareFn compare;
};

Reference TheCLibrary() {
  Reference ref{reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy")),
                reinterpret_cast<CompareFn>(dlsym(RTLD_NEXT, "memcmp"))};
  REQUIRE(reinterpret_cast<void*>(ref.copy) != nullptr);
  REQUIRE(reinterpret_cast<void*>(ref.compare) != nullptr);
  REQUIRE(reinterpret_cast<void*>(ref.copy) != reinterpret_cast<void*>(&memcpy_prefetch));
  return ref;
}

// The ways a bulk copy can go: vector loops with software prefetches or without, non-temporal
// stores, the string copy instruction.
enum class CopyMode { kPrefetch, kNoPrefetch, kNonTemporal, kStringCopy };
constexpr int kCopyModes = 4;

class CopyModeScope {
 public:
  explicit CopyModeScope(CopyMode mode)
      : prefetch_(prefetch::g_enable_prefetches),
        non_temporal_(base_internal::g_non_temporal_copy_bytes),
        string_min_(base_internal::g_string_copy_min_bytes),
        string_max_(base_internal::g_string_copy_max_bytes) {
    prefetch::g_enable_prefetches = mode != CopyMode::kNoPrefetch;
    base_internal::g_non_temporal_copy_bytes = mode == CopyMode::kNonTemporal ? 0 : SIZE_MAX;
    base_internal::g_string_copy_min_bytes = 0;
    base_internal::g_string_copy_max_bytes = mode == CopyMode::kStringCopy ? SIZE_MAX : 0;
  }
  ~CopyModeScope() {
    prefetch::g_enable_prefetches = prefetch_;
    base_internal::g_non_temporal_copy_bytes = non_temporal_;
    base_internal::g_string_copy_min_bytes = string_min_;
    base_internal::g_string_copy_max_bytes = string_max_;
  }

 private:
  bool prefetch_;
  size_t non_temporal_;
  size_t string_min_;
  size_t string_max_;
};

// AVX-VNNI: CPUID leaf 7, subleaf 1, EAX bit 4 (clang 14's __builtin_cpu_supports does not know
// the name).
bool ProcessorHasAvxVnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
  return ((eax >> 4) & 1) != 0;
}

// The vector width the process's entry points should choose, worked out from the compiler's own
// processor checks: 64 bytes where AVX-512 runs at full clock (AMD parts, or Intel parts with
// AVX-VNNI), else 32 with AVX2, else 16.
size_t ExpectedWidth() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2") &&
      (__builtin_cpu_is("amd") || ProcessorHasAvxVnni())) {
    return 64;
  }
  return __builtin_cpu_supports("avx2") ? 32 : 16;
}

class WidthScope {
 public:
  explicit WidthScope(size_t bytes) : saved_(base_internal::g_vector_bytes) {
    base_internal::g_vector_bytes = bytes;
  }
  ~WidthScope() { base_internal::g_vector_bytes = saved_; }

 private:
  size_t saved_;
};

TEST_CASE("the entry points take the widest vectors the processor runs well; every width works") {
  const Reference ref = TheCLibrary();
  REQUIRE_EQ(base_internal::MemoryRoutinesVectorBytes(), ExpectedWidth());
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "memcpy_prefetch"), reinterpret_cast<void*>(&base::MemoryCopy));
  // Through pointers, so that the compiler cannot fold the calls.
  volatile CopyFn copy = &base::MemoryCopy;
  volatile CompareFn compare = &base::MemoryCompare;
  const std::vector<unsigned char> src = Pattern(1200, 9);
  std::vector<unsigned char> dst(1200);
  for (size_t width = 16; width <= ExpectedWidth(); width *= 2) {
    WidthScope scope(width);
    // Every size class of every width, at its edges.
    for (size_t n : {0, 1, 3, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                     511, 512, 513, 1200}) {
      ref.copy(dst.data(), src.data() + 1200 - n, n);
      const bool copied = copy(dst.data(), src.data(), n) == dst.data() &&
                          ref.compare(dst.data(), src.data(), n) == 0;
      const bool equal = compare(dst.data(), src.data(), n) == 0;
      bool ordered = true;
      if (n > 0) {
        dst[n - 1] ^= 0x40;
        ordered = compare(dst.data(), src.data(), n) == (dst[n - 1] < src[n - 1] ? -1 : 1);
      }
      if (!copied || !equal || !ordered) {
        FAIL_TEST("entry points with " << width << "-byte vectors wrong at " << n << " bytes");
      }
    }
  }
}

// The builds without sanitizers make the routines the process's memcpy and memcmp, which is what
// the dynamic loader binds every library's calls to; the sanitizer builds keep the sanitizers'
// checking versions.
TEST_CASE("the process-wide memcpy and memcmp are the runtime's exactly when exported") {
  const bool ours_copy =
      dlsym(RTLD_DEFAULT, "memcpy") == reinterpret_cast<void*>(&base::MemoryCopy);
  const bool ours_compare =
      dlsym(RTLD_DEFAULT, "memcmp") == reinterpret_cast<void*>(&base::MemoryCompare);
#ifdef VORNEL_EXPORTS_MEMORY_ROUTINES
  EXPECT(ours_copy);
  EXPECT(ours_compare);
#else
  EXPECT_FALSE(ours_copy);
  EXPECT_FALSE(ours_compare);
#endif
}

TEST_CASE("memcpy copies exactly the bytes asked for at every size and alignment") {
  const Reference ref = TheCLibrary();
  const std::vector<unsigned char> src = Pattern(kMaxSize + kOffsets, 7);
  const std::vector<unsigned char> guard(kMaxSize + 2 * kGuard + kOffsets, kGuardByte);
  // A stray store lands within a vector of the copy, so the guards next to it are checked.
  std::vector<unsigned char> dst = guard;
  for (const Variant& v : Variants()) {
    for (size_t n = 0; n <= kMaxSize; ++n) {
      for (size_t off = 0; off < kOffsets; off += kOffsetStep) {
        const size_t src_off = (off * 7 + n) % kOffsets;
        const CopyMode mode = static_cast<CopyMode>((n + off) % kCopyModes);
        unsigned char* d = dst.data() + kGuard + off;
        void* r;
        {
          CopyModeScope scope(mode);
          r = v.copy(d, src.data() + src_off, n);
        }
        const bool ok = r == d && ref.compare(d, src.data() + src_off, n) == 0 &&
                        ref.compare(d - kGuard, guard.data(), kGuard) == 0 &&
                        ref.compare(d + n, guard.data(), kGuard) == 0;
        if (!ok) {
          FAIL_TEST(std::string(v.name)
                    << " copy of " << n << " bytes to offset " << off << " from offset " << src_off
                    << " in mode " << static_cast<int>(mode) << " is wrong");
        }
        ref.copy(d, guard.data(), n);
      }
    }
  }
}

TEST_CASE("memcpy of overlapping ranges copies as if through a temporary buffer") {
  const Reference ref = TheCLibrary();
  for (const Variant& v : Variants()) {
    for (size_t n :
         {5, 20, 33, 64, 100, 128, 129, 255, 256, 257, 300, 383, 384, 1000, 4096, 10000}) {
      for (size_t shift : {1, 3, 8, 15, 16, 17, 31, 32, 33, 100, 255, 300}) {
        for (bool up : {true, false}) {
          std::vector<unsigned char> buf = Pattern(n + shift, static_cast<uint32_t>(n + shift));
          std::vector<unsigned char> expected = buf;
          const size_t from = up ? 0 : shift;
          const size_t to = up ? shift : 0;
          ref.copy(expected.data() + to, buf.data() + from, n);
          {
            // Overlapping ranges take neither the non-temporal nor the string copy path.
            CopyModeScope scope(static_cast<CopyMode>((n + shift) % kCopyModes));
            v.copy(buf.data() + to, buf.data() + from, n);
          }
          if (ref.compare(buf.data(), expected.data(), buf.size()) != 0) {
            FAIL_TEST(std::string(v.name) << " copy of " << n << " bytes "
                                          << std::string(up ? "up" : "down") << " by " << shift);
          }
        }
      }
    }
  }
}

TEST_CASE("memcpy of no bytes touches no memory") {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(page != MAP_FAILED);
  for (const Variant& v : Variants()) {
    EXPECT_EQ(v.copy(page, page, 0), page);
    EXPECT_EQ(v.compare(page, page, 0), 0);
  }
  munmap(page, 4096);
}

TEST_CASE("memcmp orders by the first differing byte as unsigned and returns only -1, 0, 1") {
  const Reference ref = TheCLibrary();
  const std::vector<unsigned char> data = Pattern(kMaxSize, 5);
  std::vector<unsigned char> a_buf(kMaxSize + kOffsets);
  std::vector<unsigned char> b_buf(kMaxSize + kOffsets);
  for (const Variant& v : Variants()) {
    for (size_t off = 0; off < kOffsets; off += kOffsetStep) {
      const size_t b_off = (off * 5 + 3) % kOffsets;
      unsigned char* a = a_buf.data() + off;
      unsigned char* b = b_buf.data() + b_off;
      ref.copy(a, data.data(), kMaxSize);
      ref.copy(b, data.data(), kMaxSize);
      for (size_t n = 0; n <= kMaxSize; ++n) {
        if (v.compare(a, b, n) != 0) {
          FAIL_TEST(std::string(v.name) << " equal buffers of " << n << " differ");
        }
        if (n == 0) continue;
        // A difference somewhere inside and one at the start or at the end, the direction
        // alternating; a later difference of the opposite direction must not decide.
        const size_t inside = (off * 131 + n * 7) % n;
        const size_t edge = (off + n) % 2 == 0 ? 0 : n - 1;
        for (size_t pos : {edge, inside}) {
          const int want = (pos + off) % 2 == 0 ? 1 : -1;
          a[pos] = want > 0 ? 0x80 : 0x01;
          b[pos] = want > 0 ? 0x01 : 0x80;
          if (pos + 1 < n) {
            a[n - 1] = want > 0 ? 0x00 : 0xFF;
            b[n - 1] = want > 0 ? 0xFF : 0x00;
          }
          const int got = v.compare(a, b, n);
          if (got != want) {
            FAIL_TEST(std::string(v.name)
                      << " compare of " << n << " bytes at offset " << off << " differing at "
                      << pos << ": got " << got << ", want " << want);
          }
          a[pos] = b[pos] = data[pos];
          a[n - 1] = b[n - 1] = data[n - 1];
        }
      }
    }
  }
}

TEST_CASE("memcmp of equal long buffers whose first pointer is off a 16-byte boundary is 0") {
  alignas(16) unsigned char a[640];
  alignas(16) unsigned char b[640];
  const std::vector<unsigned char> data = Pattern(600, 3);
  for (size_t i = 0; i < 600; ++i) a[8 + i] = b[1 + i] = data[i];
  for (const Variant& v : Variants()) {
    CAPTURE(v.name);
    EXPECT_EQ(v.compare(a + 8, b + 1, 600), 0);
    a[8 + 599] = 0x01;
    b[1 + 599] = 0x80;
    EXPECT_EQ(v.compare(a + 8, b + 1, 600), -1);
    a[8 + 599] = b[1 + 599] = data[599];
  }
}

// Two pages, each between two inaccessible ones: a routine that reads or writes a byte outside
// the ranges it is given faults when the range starts or ends at a page boundary.
class GuardedPages {
 public:
  static constexpr size_t kPage = 4096;
  GuardedPages() {
    void* p = mmap(nullptr, 5 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(p != MAP_FAILED);
    base_ = static_cast<unsigned char*>(p);
    REQUIRE(mprotect(first(), kPage, PROT_READ | PROT_WRITE) == 0);
    REQUIRE(mprotect(second(), kPage, PROT_READ | PROT_WRITE) == 0);
  }
  ~GuardedPages() { munmap(base_, 5 * kPage); }
  unsigned char* first() const { return base_ + kPage; }
  unsigned char* second() const { return base_ + 3 * kPage; }

 private:
  unsigned char* base_;
};

TEST_CASE("memcpy and memcmp touch no byte outside their ranges at page boundaries") {
  const Reference ref = TheCLibrary();
  GuardedPages pages;
  constexpr size_t kPage = GuardedPages::kPage;
  const std::vector<unsigned char> data = Pattern(kPage, 11);
  for (const Variant& v : Variants()) {
    for (size_t n = 0; n <= kPage; ++n) {
      // Both ranges against the start of their pages, then both against the end.
      for (bool at_end : {false, true}) {
        unsigned char* a = at_end ? pages.first() + kPage - n : pages.first();
        unsigned char* b = at_end ? pages.second() + kPage - n : pages.second();
        ref.copy(a, data.data(), n);
        ref.copy(b, data.data() + kPage - n, n);
        const bool copied = v.copy(b, a, n) == b && ref.compare(b, a, n) == 0;
        const bool equal = v.compare(a, b, n) == 0;
        bool ordered = true;
        if (n > 0) {
          b[n - 1] ^= 0x80;
          ordered = v.compare(a, b, n) == (a[n - 1] < b[n - 1] ? -1 : 1);
        }
        if (!copied || !equal || !ordered) {
          FAIL_TEST(std::string(v.name) << " wrong at " << n << " bytes "
                                        << std::string(at_end ? "before" : "after")
                                        << " the boundary");
        }
      }
    }
  }
}

}  // namespace
