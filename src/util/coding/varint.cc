/*
 * Peels off seven bits a pass until the rest fits one byte: 300 becomes 0xac, 0x02.
 */
#include "util/coding/varint.h"

namespace {
constexpr uint32_t kGroupBits = 7;
constexpr uint32_t kContinuation = 0x80;
constexpr uint32_t kGroupMask = 0x7f;
}  // namespace

char* Varint::Encode32(char* dst, uint32_t v) {
  while (v >= kContinuation) {
    *dst++ = static_cast<char>((v & kGroupMask) | kContinuation);
    v >>= kGroupBits;
  }
  *dst++ = static_cast<char>(v);
  return dst;
}
