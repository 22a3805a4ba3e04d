// The 64-bit subtract-and-xor mix of three words, shared by the string fingerprints and the
// global-id generator. Pure arithmetic: no state, any thread, signal-safe.
#ifndef CORE_HASH_INTERNAL_MIX64_H_
#define CORE_HASH_INTERNAL_MIX64_H_

#include <cstdint>

namespace core {
namespace hash_internal {

// Mixes a, b and c in place; the mixed c is the usual result.
inline void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

}  // namespace hash_internal
}  // namespace core

#endif  // CORE_HASH_INTERNAL_MIX64_H_
