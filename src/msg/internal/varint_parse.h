// Decoders of the wire format's base-128 numbers: varints, tags and length prefixes. Each takes
// the position of the number's first byte and returns the position after it, or null when the
// number is malformed. They read without bounds checks: the caller guarantees that 10 bytes (5
// for tags and lengths) are readable, which the 16 readable bytes after every parse buffer
// provide. Pure functions: thread-safe, no allocation.
#ifndef MSG_INTERNAL_VARINT_PARSE_H_
#define MSG_INTERNAL_VARINT_PARSE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace msg {
namespace internal {

// The largest accepted length prefix: INT_MAX minus the readable bytes after a buffer.
inline constexpr int32_t kMaxLengthPrefix = 2147483647 - 16;

// The rest of a varint whose first byte `first` (at p) has bit 7 set; the value keeps its low
// 32 bits (bytes 6 to 10 are only scanned for the end).
std::pair<const char*, uint32_t> VarintParseSlow32(const char* p, uint32_t first);
// The same for 64 bits; the tenth byte contributes only its lowest bit.
std::pair<const char*, uint64_t> VarintParseSlow64(const char* p, uint32_t first);
// The rest of a tag longer than two bytes; `res` is the value of the first two bytes as
// ReadTag computes it. Bits beyond 32 are dropped.
std::pair<const char*, uint32_t> ReadTagFallback(const char* p, uint32_t res);
// The rest of a length prefix whose first byte `first` has bit 7 set.
std::pair<const char*, int32_t> ReadSizeFallback(const char* p, uint32_t first);

template <typename T>
inline const char* VarintParse(const char* p, T* out) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  const uint32_t first = static_cast<uint8_t>(p[0]);
  if (first < 0x80) {
    *out = static_cast<T>(first);
    return p + 1;
  }
  if constexpr (sizeof(T) == 4) {
    auto [q, value] = VarintParseSlow32(p, first);
    *out = static_cast<T>(value);
    return q;
  } else {
    auto [q, value] = VarintParseSlow64(p, first);
    *out = static_cast<T>(value);
    return q;
  }
}

// A 64-bit varint as (position after it, value); the position is null when the number is
// malformed (a tenth byte that continues).
inline std::pair<const char*, uint64_t> VarintParse64(const char* p) {
  uint64_t value = 0;
  const char* next = VarintParse(p, &value);
  return {next, value};
}

// A varint of at most 8 bytes, decoded without a branch on its length: the first byte without
// a continuation bit ends it, and its 7-bit groups are packed together in three steps. Null
// (and *out untouched) for a longer varint, which VarintParse decodes. Reads 8 bytes.
inline const char* ShortVarintParse(const char* p, uint64_t* out) {
  uint64_t x;
  std::memcpy(&x, p, sizeof(x));
  const uint64_t stops = ~x & 0x8080808080808080u;
  if (stops == 0) return nullptr;
  x &= (stops ^ (stops - 1)) & 0x7F7F7F7F7F7F7F7Fu;
  x = ((x & 0x7F007F007F007F00u) >> 1) | (x & 0x007F007F007F007Fu);
  x = ((x & 0x3FFF00003FFF0000u) >> 2) | (x & 0x00003FFF00003FFFu);
  x = ((x & 0x0FFFFFFF00000000u) >> 4) | (x & 0x000000000FFFFFFFu);
  *out = x;
  return p + (__builtin_ctzll(stops) >> 3) + 1;
}

inline const char* ReadTag(const char* p, uint32_t* out) {
  uint32_t res = static_cast<uint8_t>(p[0]);
  if (res < 0x80) {
    *out = res;
    return p + 1;
  }
  const uint32_t second = static_cast<uint8_t>(p[1]);
  res += (second - 1) << 7;  // the -1 removes the first byte's continuation bit
  if (second < 0x80) {
    *out = res;
    return p + 2;
  }
  auto [q, tag] = ReadTagFallback(p, res);
  *out = tag;
  return q;
}

// A length prefix: 0 to kMaxLengthPrefix.
inline const char* ReadSize(const char* p, int32_t* out) {
  const uint32_t first = static_cast<uint8_t>(p[0]);
  if (first < 0x80) {
    *out = static_cast<int32_t>(first);
    return p + 1;
  }
  auto [q, size] = ReadSizeFallback(p, first);
  *out = size;
  return q;
}

inline uint32_t ZigZagDecode32(uint32_t v) { return (v >> 1) ^ (~(v & 1) + 1); }
inline uint64_t ZigZagDecode64(uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// Appends a varint field (number, wire type 0) to `s`.
void WriteVarint(uint32_t number, uint64_t value, std::string* s);
// Appends a length-delimited field (number, wire type 2) to `s`.
void WriteLengthDelimited(uint32_t number, std::string_view bytes, std::string* s);
// Appends `value` as a varint.
void AppendVarint(uint64_t value, std::string* s);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_VARINT_PARSE_H_
