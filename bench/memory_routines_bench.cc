// The runtime's memory copy and compare routines against the C library's memcpy and memcmp, on the
// same buffers, from 16 B to 1 MiB. Both sides are called through pointers, the C library's looked
// up past the executable (which may export ours under the same names).
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/internal/memory_routines.h"
#include "base/memory_routines.h"
#include "bench/harness.h"

namespace {

using CopyFn = void* (*)(void*, const void*, size_t);
using CompareFn = int (*)(const void*, const void*, size_t);

struct Routines {
  CopyFn copy;
  CompareFn compare;
};

constexpr size_t kBytesPerRun = size_t{1} << 24;

// More repetitions than the default: a call of a few nanoseconds is easily disturbed.
bench::Options Repetitions() {
  bench::Options options;
  options.warmup = 3;
  options.repetitions = 31;
  return options;
}

// Copies to a destination one byte past a 64-byte boundary from an aligned source, and compares
// two equal buffers (the whole length is read).
void Bench(size_t size, const Routines& ours, const Routines& peer) {
  const size_t calls = std::max<size_t>(1, kBytesPerRun / size);
  std::vector<unsigned char> src(size + 64), dst(size + 64), other(size + 64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = other[i] = static_cast<unsigned char>(i * 31);
  const std::string label = std::to_string(size) + " B";
  auto copy_with = [&](CopyFn copy) {
    return [&, copy] {
      for (size_t i = 0; i < calls; ++i) {
        copy(dst.data() + 1, src.data(), size);
        bench::DoNotOptimize(dst[1]);
      }
      return dst[size];
    };
  };
  auto compare_with = [&](CompareFn compare) {
    return [&, compare] {
      int sum = 0;
      for (size_t i = 0; i < calls; ++i) sum += compare(src.data(), other.data(), size);
      return sum;
    };
  };
  bench::Compare("memcpy " + label, "glibc memcpy", static_cast<int64_t>(calls),
                 copy_with(ours.copy), copy_with(peer.copy), Repetitions());
  // The sizes with a target ratio print it beside their label.
  const bool goal = size == 16 || size == 32 || size == 512;
  const std::string what = "memcmp " + label + (goal ? " (equal, goal <= 1.0)" : " (equal)");
  bench::Compare(what, "glibc memcmp", static_cast<int64_t>(calls),
                 compare_with(ours.compare), compare_with(peer.compare), Repetitions());
}

}  // namespace

int main() {
  const Routines ours{&base::MemoryCopy, &base::MemoryCompare};
  const Routines peer{reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy")),
                      reinterpret_cast<CompareFn>(dlsym(RTLD_NEXT, "memcmp"))};
  if (peer.copy == nullptr || peer.compare == nullptr || peer.copy == ours.copy ||
      peer.compare == ours.compare) {
    std::printf("the C library's memcpy and memcmp were not found\n");
    return 1;
  }
  std::printf("vectors of %zu bytes\n", base_internal::MemoryRoutinesVectorBytes());
  for (size_t size : {16, 32, 64, 128, 256, 512, 1024, 4096, 16384, 65536, 262144, 1048576}) {
    Bench(size, ours, peer);
  }
  return 0;
}
