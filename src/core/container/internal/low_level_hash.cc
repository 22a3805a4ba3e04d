/*
 * Folds a byte string into a 64-bit state, each step mixing new input with the state so far. Wide
 * steps run first, then 16-byte steps, then one tail step. The last Mix brings in the original
 * length.
 */
#include "core/container/internal/low_level_hash.h"

namespace core {
namespace hash_internal {

uint64_t LowLevelHash(const void* data, size_t len, uint64_t seed, const uint64_t salt[5]) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const uint64_t starting_length = len;
  uint64_t current_state = seed ^ salt[0];

  if (len > 64) {
    // Two lanes, so that the multiplications of one step do not wait on each other.
    uint64_t duplicated_state = current_state;
    do {
      uint64_t a = Load64(p);
      uint64_t b = Load64(p + 8);
      uint64_t c = Load64(p + 16);
      uint64_t d = Load64(p + 24);
      uint64_t e = Load64(p + 32);
      uint64_t f = Load64(p + 40);
      uint64_t g = Load64(p + 48);
      uint64_t h = Load64(p + 56);
      current_state = Mix(a ^ salt[1], b ^ current_state) ^ Mix(c ^ salt[2], d ^ current_state);
      duplicated_state =
          Mix(e ^ salt[3], f ^ duplicated_state) ^ Mix(g ^ salt[4], h ^ duplicated_state);
      p += 64;
      len -= 64;
    } while (len > 64);
    current_state ^= duplicated_state;
  }

  // The strict bound leaves a non-empty input 1 to 16 bytes for the tail: 100 goes to 36, 20, then
  // 4.
  while (len > 16) {
    uint64_t a = Load64(p);
    uint64_t b = Load64(p + 8);
    current_state = Mix(a ^ salt[1], b ^ current_state);
    p += 16;
    len -= 16;
  }

  // The last 0 to 16 bytes; overlapping loads cover the odd sizes.
  uint64_t a = 0;
  uint64_t b = 0;
  if (len > 8) {
    a = Load64(p);
    b = Load64(p + len - 8);
  } else if (len > 3) {
    a = Load32(p);
    b = Load32(p + len - 4);
  } else if (len > 0) {
    // A single byte is used three times; two bytes give p[0], p[1], p[1].
    a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) |
        p[len - 1];
  }

  uint64_t w = Mix(a ^ salt[1], b ^ current_state);
  // Separates inputs with equal tails: an empty input and one zero byte both leave a and b at 0.
  uint64_t z = salt[1] ^ starting_length;
  return Mix(w, z);
}

}  // namespace hash_internal
}  // namespace core
