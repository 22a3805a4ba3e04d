#include "base/memory_routines.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/test.h"

extern "C" void* memcpy_prefetch(void* dst, const void* src, size_t n);

namespace {

constexpr size_t kMaxSize = 4096;
constexpr size_t kOffsets = 32;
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

int ReferenceCompare(const unsigned char* a, const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

TEST_CASE("memcpy and memcmp of the process are the runtime's own") {
  void* copy = dlsym(RTLD_DEFAULT, "memcpy");
  REQUIRE(copy != nullptr);
  EXPECT_EQ(copy, reinterpret_cast<void*>(&memcpy_prefetch));
  Dl_info info{};
  void* compare = dlsym(RTLD_DEFAULT, "memcmp");
  REQUIRE(dladdr(compare, &info) != 0);
  Dl_info self{};
  REQUIRE(dladdr(reinterpret_cast<void*>(&ReferenceCompare), &self) != 0);
  EXPECT_EQ(std::string(info.dli_fname), std::string(self.dli_fname));

  using Compare = int (*)(const void*, const void*, size_t);
  volatile Compare process_memcmp = reinterpret_cast<Compare>(compare);
  EXPECT_EQ(process_memcmp("abc", "abd", 3), -1);
}

TEST_CASE("memcpy copies exactly the bytes asked for at every size and alignment") {
  std::vector<unsigned char> src = Pattern(kMaxSize + kOffsets, 7);
  std::vector<unsigned char> dst(kMaxSize + 2 * kGuard + kOffsets);
  for (bool prefetch : {true, false}) {
    for (size_t n = 0; n <= kMaxSize; ++n) {
      for (size_t off = 0; off < kOffsets; ++off) {
        const size_t src_off = (off * 7 + n) % kOffsets;
        unsigned char* d = dst.data() + kGuard + off;
        std::memset(dst.data(), kGuardByte, dst.size());
        void* r = base_internal::CopyMemory(d, src.data() + src_off, n, prefetch);
        REQUIRE(r == d);
        bool ok = ReferenceCompare(d, src.data() + src_off, n) == 0;
        for (size_t i = 0; i < kGuard + off; ++i) ok = ok && dst[i] == kGuardByte;
        for (size_t i = kGuard + off + n; i < dst.size(); ++i) ok = ok && dst[i] == kGuardByte;
        if (!ok) {
          FAIL_TEST("copy of " << n << " bytes to offset " << off << " from offset " << src_off
                          << (prefetch ? " with" : " without") << " prefetching is wrong");
        }
      }
    }
  }
}

TEST_CASE("memcpy of overlapping ranges copies as if through a temporary buffer") {
  for (size_t n : {5, 20, 100, 127, 128, 129, 200, 383, 384, 1000, 4096}) {
    for (size_t shift : {1, 3, 8, 15, 16, 17, 31, 32, 100}) {
      for (bool forward : {true, false}) {
        std::vector<unsigned char> buf = Pattern(n + shift, static_cast<uint32_t>(n + shift));
        std::vector<unsigned char> expected = buf;
        const size_t from = forward ? 0 : shift;
        const size_t to = forward ? shift : 0;
        std::vector<unsigned char> tmp(expected.begin() + from, expected.begin() + from + n);
        for (size_t i = 0; i < n; ++i) expected[to + i] = tmp[i];
        base_internal::CopyMemory(buf.data() + to, buf.data() + from, n, true);
        if (buf != expected) FAIL_TEST("overlapping copy of " << n << " bytes by " << shift);
      }
    }
  }
}

TEST_CASE("memcmp orders by the first differing byte as unsigned and returns only -1, 0, 1") {
  std::vector<unsigned char> a_buf(kMaxSize + kOffsets);
  std::vector<unsigned char> b_buf(kMaxSize + kOffsets);
  for (size_t n = 0; n <= kMaxSize; ++n) {
    const std::vector<unsigned char> data = Pattern(n, static_cast<uint32_t>(n));
    for (size_t off = 0; off < kOffsets; ++off) {
      const size_t b_off = (off * 5 + 3) % kOffsets;
      unsigned char* a = a_buf.data() + off;
      unsigned char* b = b_buf.data() + b_off;
      if (n > 0) {
        std::copy(data.begin(), data.end(), a);
        std::copy(data.begin(), data.end(), b);
      }
      if (base_internal::CompareMemory(a, b, n) != 0) FAIL_TEST("equal buffers of " << n << " differ");
      if (n == 0) continue;
      // A difference at the start, the middle and the end, in both directions; the first of two
      // differences decides.
      for (size_t pos : {size_t{0}, n / 2, (off * 131) % n, n - 1}) {
        for (int dir : {1, -1}) {
          a[pos] = dir > 0 ? 0x80 : 0x01;
          b[pos] = dir > 0 ? 0x01 : 0x80;
          if (pos + 1 < n) {
            a[n - 1 == pos ? pos : n - 1] = dir > 0 ? 0x00 : 0xFF;
            b[n - 1 == pos ? pos : n - 1] = dir > 0 ? 0xFF : 0x00;
          }
          const int got = base_internal::CompareMemory(a, b, n);
          if (got != dir) {
            FAIL_TEST("compare of " << n << " bytes at offset " << off << " differing at " << pos
                                    << ": got " << got << ", want " << dir);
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
  std::vector<unsigned char> data = Pattern(600, 3);
  std::copy(data.begin(), data.end(), a + 8);
  std::copy(data.begin(), data.end(), b + 1);
  EXPECT_EQ(base_internal::CompareMemory(a + 8, b + 1, 600), 0);
  a[8 + 599] = 0x01;
  b[1 + 599] = 0x80;
  EXPECT_EQ(base_internal::CompareMemory(a + 8, b + 1, 600), -1);
}

}  // namespace
