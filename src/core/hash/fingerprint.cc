/*
 * Computes three seeded hashes on one scheme: a and b start from a constant and c from the seed,
 * whole blocks are added and mixed, then the length and the tail go in, and c after a last mix is
 * the result. Blocks are 12 bytes for 32-bit words and 24 for 64-bit ones. The 32-bit body is a
 * template over its word type, so the fingerprint gets both of its halves from one pass over the
 * input.
 */
#include "core/hash/fingerprint.h"

#include <cstring>

#include "core/hash/internal/mix32.h"
#include "core/hash/internal/mix64.h"

namespace {

constexpr uint32_t kGoldenRatio32 = 0x9E3779B9u;
constexpr uint64_t kGoldenRatio64 = 0xE08C1D668B756F82u;
// The second lane's seed of the fingerprint.
constexpr uint32_t kFingerprintLowSeed = 102072;
// Replaces the fingerprints 0 and 1, which stay free for callers' sentinels.
constexpr uint64_t kFingerprintReplacementXor = 0x130F9BEF94A0A928u;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint32_t Byte(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

// The 32-bit word at p as the sum of its bytes read as signed 8-bit numbers.
inline uint32_t SignedWord(const char* p) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    // A byte from 0x80 up borrows from the bytes above it: FF 00 00 00 adds 0xFFFFFFFF, not 0xFF.
    // The shift works on the unsigned value, so no negative number is shifted.
    w += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i]))) << (8 * i);
  }
  return w;
}

using core::hash_internal::Mix32;

template <typename V>
inline void Block32(const char* p, V& a, V& b, V& c) {
  a += SignedWord(p);
  b += SignedWord(p + 4);
  c += SignedWord(p + 8);
  Mix32(a, b, c);
}

template <typename V>
V Hash32Lanes(const char* s, size_t len, V seed) {
  // Adding to a zero V puts the constant into every lane of a vector, and works for a plain
  // integer too.
  V a = V{} + kGoldenRatio32;
  V b = a;
  V c = seed;
  const char* p = s;
  size_t left = len;
  // Two blocks a turn give the same result as one; fewer than 24 bytes remain, so a single test
  // for 12 suffices below.
  for (; left >= 24; left -= 24, p += 24) {
    Block32(p, a, b, c);
    Block32(p + 12, a, b, c);
  }
  if (left >= 12) {
    Block32(p, a, b, c);
    left -= 12;
    p += 12;
  }
  c += static_cast<uint32_t>(len);
  // The bytes for c start at bit 8, as its low byte takes the length. With 11 left, bytes 8 to 10
  // go to c, 4 to 7 to b and 0 to 3 to a.
  switch (left) {
    case 11: c += Byte(p, 10) << 24; [[fallthrough]];
    case 10: c += Byte(p, 9) << 16; [[fallthrough]];
    case 9:  c += Byte(p, 8) << 8; [[fallthrough]];
    case 8:
      b += SignedWord(p + 4);
      a += SignedWord(p);
      break;
    case 7: b += Byte(p, 6) << 16; [[fallthrough]];
    case 6: b += Byte(p, 5) << 8; [[fallthrough]];
    case 5:
      b += Byte(p, 4);
      a += SignedWord(p);
      break;
    case 4: a += SignedWord(p); break;
    case 3: a += Byte(p, 2) << 16; [[fallthrough]];
    case 2: a += Byte(p, 1) << 8; [[fallthrough]];
    case 1: a += Byte(p, 0); break;
    default: break;
  }
  Mix32(a, b, c);
  return c;
}

using core::hash_internal::Mix64;

// Four 32-bit lanes; the fingerprint uses the first two.
typedef uint32_t Lanes32 __attribute__((vector_size(16)));

}  // namespace

uint32_t Hash32StringWithSeed(const char* s, size_t len, uint32_t seed) {
  return Hash32Lanes<uint32_t>(s, len, seed);
}

uint64_t Hash64StringWithSeed(const char* s, size_t len, uint64_t seed) {
  uint64_t a = kGoldenRatio64;
  uint64_t b = kGoldenRatio64;
  uint64_t c = seed;
  const char* p = s;
  size_t left = len;
  for (; left >= 24; left -= 24, p += 24) {
    a += Load64(p);
    b += Load64(p + 8);
    c += Load64(p + 16);
    Mix64(a, b, c);
  }
  c += len;
  if (left >= 16) {
    // The low byte of c is the length's.
    for (size_t j = 16; j < left; ++j) c += static_cast<uint64_t>(Byte(p, j)) << (8 * (j - 15));
    b += Load64(p + 8);
    a += Load64(p);
  } else if (left >= 8) {
    for (size_t j = 8; j < left; ++j) b += static_cast<uint64_t>(Byte(p, j)) << (8 * (j - 8));
    a += Load64(p);
  } else {
    for (size_t j = 0; j < left; ++j) a += static_cast<uint64_t>(Byte(p, j)) << (8 * j);
  }
  Mix64(a, b, c);
  return c;
}

uint64_t FingerprintInterleavedImplementation(const char* s, size_t len) {
  // Only the first two lanes are read; the other two are computed and dropped.
  const Lanes32 h = Hash32Lanes<Lanes32>(s, len, Lanes32{0, kFingerprintLowSeed, 0, 0});
  uint64_t f = (static_cast<uint64_t>(h[0]) << 32) | h[1];
  // The two replaced values stay distinct, since they still differ in the lowest bit.
  if (f <= 1) f ^= kFingerprintReplacementXor;
  return f;
}
