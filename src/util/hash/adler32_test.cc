/*
 * Checks each Adler-32 routine against zlib's adler32, and checks which of them the initialiser
 * stores in FastAdler32Func. Routines() fills one table at start-up, and the two comparison tests
 * walk it, calling every entry with the same start value, pointer and length as the reference. The
 * selection test changes process-wide state, the environment and the chosen pointer, so it does
 * this in child processes. It needs a process where neither the initialiser nor the processor
 * record has run yet.
 */
#include "util/hash/adler32.h"

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu_id_info.h"
#include "base/vornel_initializer.h"
#include "testing/child_process.h"
#include "testing/test.h"

extern VornelInitializer vornel_initializer_module_adler32;

namespace {

struct Routine {
  const char* name;
  Adler32Function fn;
};
// Every routine this processor runs.
std::vector<Routine> Routines() {
  // SSSE3 is taken for granted and only AVX2 is probed, so these tests need a processor with
  // SSSE3.
  std::vector<Routine> routines = {
      {"ZlibAdler", &ZlibAdler}, {"adler32_sse2", &adler32_sse2}, {"Adler32Ssse3", &Adler32Ssse3}};
  if (__builtin_cpu_supports("avx2")) routines.push_back({"Adler32Avx2", &Adler32Avx2});
  return routines;
}
// Filled during static initialisation, ahead of the tests. Routines() must not build the CPUIDInfo
// record, because the first test needs it unbuilt.
const std::vector<Routine> kRoutines = Routines();

uint32_t Peer(uint32_t start, const char* p, size_t n) {
  return static_cast<uint32_t>(adler32(start, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// First in the file: nothing has built the processor record yet, so the mask set here counts.
TEST_CASE("The adler32 initialiser picks the widest routine that the feature mask leaves (child)") {
  // The mask, and the routine expected with it.
  const std::pair<const char*, Adler32Function> cases[] = {
      {"0x4010", &adler32_sse2},  // bits 4 and 14: SSSE3 and AVX2
      {"0x4000", &Adler32Ssse3},
      {"0", __builtin_cpu_supports("avx2") ? &Adler32Avx2 : &Adler32Ssse3},
  };
  for (const auto& [mask, want] : cases) {
    // Each mask gets its own child because Require() makes its choice for the whole process. The
    // exit status tells which check failed: 3 to 5 for a precondition, 6 for the wrong routine, 7
    // for a record built on the way.
    const testing::ChildResult child = testing::RunInChild([mask = mask, want = want] {
      if (base_internal::CPUIDInfoBuilt()) _exit(3);
      if (FastAdler32Func != &ZlibAdler) _exit(4);
      setenv("CPU_FEATURE_MASK", mask, 1);
      if (!__builtin_cpu_supports("ssse3")) _exit(5);
      vornel_initializer_module_adler32.Require();
      // The choice reads no more than the loader's CPUID results.
      if (base_internal::CPUIDInfoBuilt()) _exit(7);
      _exit(FastAdler32Func == want ? 0 : 6);
    });
    CAPTURE(mask);
    EXPECT(child.exited);
    EXPECT_EQ(child.exit_status, 0);
  }
}

TEST_CASE("Every routine equals zlib's adler32 for lengths 0 to 4 KiB at unaligned starts") {
  constexpr size_t kMaxLength = 4200;
  std::mt19937 rng(9);
  std::vector<char> data(kMaxLength + 64);
  for (char& c : data) c = static_cast<char>(rng());
  // The modulo leaves 0x12345678 as it is, and 0xFFF0FFF0 has both halves at 65520, the largest
  // reduced value.
  const uint32_t starts[] = {1, 0x12345678 % 0xFFF10000u, 0xFFF0FFF0u};
  for (uint32_t start : starts) {
    for (size_t align = 0; align < 32; align += 5) {
      const char* p = data.data() + align;
      for (size_t n = 0; n <= kMaxLength; ++n) {
        const uint32_t want = Peer(start, p, n);
        for (const Routine& r : kRoutines) {
          // Compared by hand so that CAPTURE runs only on a mismatch: each routine gets here 3 · 7
          // · 4,201 = 88,221 times.
          if (r.fn(start, p, n) != want) {
            CAPTURE(r.name);
            CAPTURE(start);
            CAPTURE(align);
            CAPTURE(n);
            FAIL_TEST("differs from zlib");
          }
        }
      }
    }
  }
}

TEST_CASE("Runs of 0xFF across the reduction interval, long inputs, and null bytes") {
  const std::vector<char> ones(5505, static_cast<char>(0xFF));
  std::mt19937 rng(4);
  std::vector<char> big(100000 + 7);
  for (char& c : big) c = static_cast<char>(rng());
  for (const Routine& r : kRoutines) {
    CAPTURE(r.name);
    // The low half can be checked by hand: 1 + 5504 · 255 = 1,403,521, which modulo 65521 is
    // 27,580 = 0x6bbc.
    EXPECT_EQ(r.fn(1, ones.data(), 5504), 0x297f6bbcu);
    EXPECT_EQ(r.fn(1, ones.data(), 5505), 0x963a6cbbu);
    EXPECT_EQ(r.fn(1, ones.data(), 5505), Peer(1, ones.data(), 5505));
    EXPECT_EQ(r.fn(0xFFF0FFF0u, big.data() + 7, 100000), Peer(0xFFF0FFF0u, big.data() + 7, 100000));
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
      // Length 1 matters here: the routines' one-byte shortcut has to test the pointer before
      // reading through it.
      EXPECT_EQ(r.fn(0xABCD1234u, nullptr, n), 1u);
    }
  }
}

}  // namespace
