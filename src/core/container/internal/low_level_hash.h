// The long-input byte hash behind core::Hash: 64 bytes per step in two independent lanes, each
// step a pair of 64x64->128-bit multiplications folded to 64 bits. Values are seeded by the
// caller and therefore only meaningful inside the process that chose the seed.
//
// Thread-safe and signal-safe: pure function of its arguments, no allocation.
#ifndef CORE_CONTAINER_INTERNAL_LOW_LEVEL_HASH_H_
#define CORE_CONTAINER_INTERNAL_LOW_LEVEL_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/numeric/int128.h"

namespace core {
namespace hash_internal {

// The 128-bit product of `a` and `b`, folded to 64 bits as the XOR of its halves.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  if (__builtin_constant_p(a) && __builtin_constant_p(b)) {
    const uint128 product = static_cast<uint128>(a) * b;
    return Uint128Low64(product) ^ Uint128High64(product);
  }
  // One MUL giving both halves in registers; GCC otherwise sometimes keeps the 128-bit product
  // in memory and reloads it, which puts a store-forwarding delay on every lookup.
  uint64_t lo, hi;
  asm("mulq %3" : "=a"(lo), "=d"(hi) : "a"(a), "rm"(b) : "cc");
  return lo ^ hi;
}

// Unaligned little-endian loads.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Hash of `len` bytes at `data` under `seed`; `salt` holds five 64-bit salt words.
uint64_t LowLevelHash(const void* data, size_t len, uint64_t seed, const uint64_t salt[5]);

}  // namespace hash_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_LOW_LEVEL_HASH_H_
