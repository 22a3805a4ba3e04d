// The hardware engine: all 16 blocks stay in vector registers; the block shuffle after each round
// is a renaming, resolved at compile time by unrolling the rounds.
#include <cpuid.h>
#include <immintrin.h>

#include "core/random/internal/randen_engines.h"
#include "core/random/internal/randen_keys.h"

namespace core {
namespace random_internal {
namespace {

// kPhysical[r][i]: the variable that holds block i at the start of round r.
struct Renaming {
  int physical[kRandenFeistelRounds + 1][kRandenFeistelBlocks];
};

constexpr Renaming MakeRenaming() {
  Renaming n{};
  for (int i = 0; i < kRandenFeistelBlocks; ++i) n.physical[0][i] = i;
  for (int r = 0; r < kRandenFeistelRounds; ++r) {
    for (int i = 0; i < kRandenFeistelBlocks; ++i) {
      n.physical[r + 1][i] = n.physical[r][kRandenShuffle[i]];
    }
  }
  return n;
}

constexpr Renaming kRenaming = MakeRenaming();

}  // namespace

bool HasRandenHwAesImplementation() { return true; }

bool CPUSupportsRandenHwAes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 25)) != 0;
}

const void* RandenHwAes::GetKeys() { return kRandenRoundKeys; }

__attribute__((target("aes,sse2"))) void RandenHwAes::Generate(const void* keys, void* state) {
  __m128i* blocks_out = static_cast<__m128i*>(state);
  const __m128i* key = static_cast<const __m128i*>(keys);
  __m128i b[kRandenFeistelBlocks];
#pragma GCC unroll 16
  for (int i = 0; i < kRandenFeistelBlocks; ++i) b[i] = _mm_load_si128(blocks_out + i);
  const __m128i prev = b[0];

  // Fully unrolled, so that every block index below is a constant and no block ever moves.
#pragma GCC unroll 17
  for (int r = 0; r < kRandenFeistelRounds; ++r) {
    const int* p = kRenaming.physical[r];
    // The 8 independent double rounds issue back to back.
#pragma GCC unroll 8
    for (int j = 0; j < kRandenFeistelBlocks / 2; ++j) {
      const __m128i f = _mm_aesenc_si128(b[p[2 * j]], _mm_load_si128(key + 8 * r + j));
      b[p[2 * j + 1]] = _mm_aesenc_si128(f, b[p[2 * j + 1]]);
    }
  }
  const int* last = kRenaming.physical[kRandenFeistelRounds];
  b[last[0]] = _mm_xor_si128(b[last[0]], prev);
#pragma GCC unroll 16
  for (int i = 0; i < kRandenFeistelBlocks; ++i) _mm_store_si128(blocks_out + i, b[last[i]]);
}

}  // namespace random_internal
}  // namespace core
