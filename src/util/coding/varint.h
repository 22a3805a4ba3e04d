// Base-128 varints as wire formats write them: 7 bits at a time, low group first, every byte but
// the last with bit 7 set. Pure functions: thread-safe, allocation-free.
#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstdint>

class Varint {
 public:
  // The longest encoding of a 32-bit value, in bytes.
  static constexpr int kMax32 = 5;

  // Writes `v` at `dst`, which has room for kMax32 bytes (1 byte below 2^7, 2 below 2^14, 3 below
  // 2^21, 4 below 2^28, else 5). Returns the pointer just past the last byte written.
  static char* Encode32(char* dst, uint32_t v);
};

#endif  // UTIL_CODING_VARINT_H_
