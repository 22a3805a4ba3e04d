// The slow path of the 32-bit varint decoder: the fourth and fifth bytes, which the inline fast
// path leaves to this function. Pure: thread-safe, allocation-free.
#ifndef UTIL_CODING_VARINT_SLOW_H_
#define UTIL_CODING_VARINT_SLOW_H_

#include <cstdint>

namespace varint_internal {

// Continues a varint at its fourth byte `cursor`. `acc` holds the payload bits of the first three
// bytes with the third byte's continuation bit (bit 21) still set. Reading stops at `limit`
// (null: unbounded). Returns the cursor after the varint and stores the value in `out`, or null
// when a byte is missing or the fifth byte is above 15 (more than 32 bits).
const char* ReadVarint32Slow(const char* cursor, const char* limit, uint32_t acc, uint32_t& out);

}  // namespace varint_internal

#endif  // UTIL_CODING_VARINT_SLOW_H_
