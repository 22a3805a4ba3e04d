#include "util/coding/varint_slow.h"

namespace varint_internal {
namespace {

constexpr uint32_t kContinuation = 0x80;
constexpr uint32_t kMaxFifthByte = 15;  // the 4 bits that complete 32

}  // namespace

const char* ReadVarint32Slow(const char* cursor, const char* limit, uint32_t acc, uint32_t& out) {
  if (cursor == limit) return nullptr;
  const uint32_t fourth = static_cast<uint8_t>(cursor[0]);
  // Adding the byte at its place cancels the continuation bit left in the accumulator.
  acc += (fourth << 21) - (1u << 21);
  if (fourth < kContinuation) {
    out = acc;
    return cursor + 1;
  }
  if (cursor + 1 == limit) return nullptr;
  const uint32_t fifth = static_cast<uint8_t>(cursor[1]);
  if (fifth > kMaxFifthByte) return nullptr;
  acc += (fifth << 28) - (1u << 28);
  out = acc;
  return cursor + 2;
}

}  // namespace varint_internal
