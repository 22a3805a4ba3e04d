// The two engines of the Randen permutation: one Randen permutation of a 256-byte state in place,
// with identical results. The hardware engine uses the processor's AES instructions; the software
// engine computes the same AES rounds with lookup tables. Both are pure functions of their
// arguments: thread-safe for distinct states, allocation-free.
//
// One permutation: remember block 0; 17 rounds, each applying to every branch pair (2j, 2j+1)
// f = AesRound(block 2j, next key) and block 2j+1 = AesRound(f, block 2j+1), then moving the
// blocks so that new block i = old block kRandenShuffle[i]; finally block 0 ^= the remembered
// block, so that a captured state does not reveal earlier outputs. AesRound(x, k) is one AES
// encryption round (ShiftRows, SubBytes, MixColumns, then XOR with k).
#ifndef CORE_RANDOM_INTERNAL_RANDEN_ENGINES_H_
#define CORE_RANDOM_INTERNAL_RANDEN_ENGINES_H_

#include <cstdint>

namespace core {
namespace random_internal {

inline constexpr int kRandenShuffle[16] = {7, 2, 13, 4, 11, 8, 3, 6, 15, 0, 9, 10, 1, 14, 5, 12};

class RandenHwAes {
 public:
  static const void* GetKeys();
  // `keys` and `state` 16-byte aligned; the processor must have the AES instructions.
  static void Generate(const void* keys, void* state);
};

class RandenSlow {
 public:
  static const void* GetKeys();
  static void Generate(const void* keys, void* state);
  // One AES encryption round of a 16-byte block, in place.
  static void AesRound(uint8_t block[16], const uint8_t round_key[16]);
};

// Whether this build has the hardware engine (always).
bool HasRandenHwAesImplementation();
// Whether the processor has the AES instructions (CPUID leaf 1, ECX bit 25).
bool CPUSupportsRandenHwAes();

}  // namespace random_internal
}  // namespace core

#endif  // CORE_RANDOM_INTERNAL_RANDEN_ENGINES_H_
