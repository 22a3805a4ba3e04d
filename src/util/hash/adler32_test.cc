#include "util/hash/adler32.h"

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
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
const Routine kRoutines[] = {
    {"ZlibAdler", &ZlibAdler}, {"adler32_sse2", &adler32_sse2}, {"Adler32Ssse3", &Adler32Ssse3}};

uint32_t Peer(uint32_t start, const char* p, size_t n) {
  return static_cast<uint32_t>(adler32(start, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// First in the file: nothing has built the processor record yet, so the mask set here counts.
TEST_CASE("The adler32 initialiser picks SSE2 when SSSE3 is masked off, else SSSE3 (child)") {
  for (const bool mask_ssse3 : {true, false}) {
    const testing::ChildResult child = testing::RunInChild([mask_ssse3] {
      if (base_internal::CPUIDInfoBuilt()) _exit(3);
      if (FastAdler32Func != &ZlibAdler) _exit(4);
      if (mask_ssse3) setenv("CPU_FEATURE_MASK", "0x10", 1);  // bit 4: SSSE3
      if (!__builtin_cpu_supports("ssse3")) _exit(5);
      vornel_initializer_module_adler32.Require();
      _exit(FastAdler32Func == (mask_ssse3 ? &adler32_sse2 : &Adler32Ssse3) ? 0 : 6);
    });
    CAPTURE(mask_ssse3);
    EXPECT(child.exited);
    EXPECT_EQ(child.exit_status, 0);
  }
}

TEST_CASE("Every routine equals zlib's adler32 for lengths 0 to 300 at unaligned starts") {
  std::mt19937 rng(9);
  std::vector<char> data(300 + 64);
  for (char& c : data) c = static_cast<char>(rng());
  const uint32_t starts[] = {1, 0x12345678 % 0xFFF10000u, 0xFFF0FFF0u};
  for (const Routine& r : kRoutines) {
    for (uint32_t start : starts) {
      for (size_t align = 0; align < 16; align += 3) {
        for (size_t n = 0; n <= 300; ++n) {
          const char* p = data.data() + align;
          if (r.fn(start, p, n) != Peer(start, p, n)) {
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
    EXPECT_EQ(r.fn(1, ones.data(), 5504), 0x297f6bbcu);
    EXPECT_EQ(r.fn(1, ones.data(), 5505), 0x963a6cbbu);
    EXPECT_EQ(r.fn(1, ones.data(), 5505), Peer(1, ones.data(), 5505));
    EXPECT_EQ(r.fn(0xFFF0FFF0u, big.data() + 7, 100000), Peer(0xFFF0FFF0u, big.data() + 7, 100000));
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
      EXPECT_EQ(r.fn(0xABCD1234u, nullptr, n), 1u);
    }
  }
}

}  // namespace
