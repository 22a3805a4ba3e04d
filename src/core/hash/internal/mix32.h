// The 32-bit subtract-and-xor mix of three words, shared by the 32-bit string hash and the
// record format's header check. Pure arithmetic: no state, any thread, signal-safe.
#ifndef CORE_HASH_INTERNAL_MIX32_H_
#define CORE_HASH_INTERNAL_MIX32_H_

#include <cstdint>

namespace core {
namespace hash_internal {

// Mixes a, b and c in place; the mixed c is the usual result. V is uint32_t (one hash) or a
// vector of 32-bit lanes (several hashes at once).
template <typename V>
inline void Mix32(V& a, V& b, V& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

}  // namespace hash_internal
}  // namespace core

#endif  // CORE_HASH_INTERNAL_MIX32_H_
