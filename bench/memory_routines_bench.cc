// The process-wide memcpy and memcmp against the C library's, on the same buffers, from 16 B to
// 1 MiB. The C library's versions are looked up past the executable (which exports ours).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/memory_routines.h"
#include "bench/harness.h"

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);
using CompareFn = int (*)(const void*, const void*, size_t);

void Bench(size_t size, CopyFn libc_copy, CompareFn libc_compare) {
  const size_t calls = std::max<size_t>(1, (size_t{1} << 24) / size);
  std::vector<unsigned char> src(size + 64), dst(size + 64), other(size + 64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = other[i] = static_cast<unsigned char>(i * 31);
  const std::string label = std::to_string(size) + " B";
  bench::Compare("memcpy " + label, "glibc memcpy", static_cast<int64_t>(calls), [&] {
    for (size_t i = 0; i < calls; ++i) {
      base_internal::CopyMemory(dst.data() + 1, src.data(), size, prefetch::g_enable_prefetches);
      bench::DoNotOptimize(dst[1]);
    }
    return dst[size];
  }, [&] {
    for (size_t i = 0; i < calls; ++i) {
      libc_copy(dst.data() + 1, src.data(), size);
      bench::DoNotOptimize(dst[1]);
    }
    return dst[size];
  });
  bench::Compare("memcmp " + label + " (equal)", "glibc memcmp", static_cast<int64_t>(calls), [&] {
    int sum = 0;
    for (size_t i = 0; i < calls; ++i) sum += base_internal::CompareMemory(src.data(), other.data(), size);
    return sum;
  }, [&] {
    int sum = 0;
    for (size_t i = 0; i < calls; ++i) sum += libc_compare(src.data(), other.data(), size);
    return sum;
  });
}

}  // namespace

int main() {
  auto libc_copy = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy"));
  auto libc_compare = reinterpret_cast<CompareFn>(dlsym(RTLD_NEXT, "memcmp"));
  if (libc_copy == nullptr || libc_compare == nullptr) {
    std::printf("the C library's memcpy or memcmp not found\n");
    return 1;
  }
  for (size_t size = 16; size <= (size_t{1} << 20); size *= 4) Bench(size, libc_copy, libc_compare);
  return 0;
}
