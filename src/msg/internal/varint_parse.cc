/*
 * Turns base-128 numbers into integers and back. The decoders take over once an inline reader has
 * seen a continuation bit: they start from the value so far and fold in bytes until one is below
 * 0x80. A null position reports a malformed number, and the value beside it is then 0. The writers
 * append to a string, a field's tag first and then its payload.
 */
#include "msg/internal/varint_parse.h"

namespace msg {
namespace internal {

namespace {
// Byte i of a number adds (byte - 1) << 7i: the -1 cancels the previous byte's continuation
// bit, which was added at that position.
inline uint64_t Byte(const char* p, int i) { return static_cast<uint8_t>(p[i]); }
}  // namespace

std::pair<const char*, uint32_t> VarintParseSlow32(const char* p, uint32_t first) {
  uint32_t res = first;
  for (int i = 1; i < 5; ++i) {
    const uint32_t byte = static_cast<uint32_t>(Byte(p, i));
    // For the bytes AC 02, res starts at 172 and gains (2 - 1) << 7 = 128, giving 300. A zero byte
    // makes byte - 1 wrap around, which subtracts the previous continuation bit.
    res += (byte - 1) << (7 * i);
    if (byte < 0x80) return {p + i + 1, res};
  }
  // Bytes 6 to 10 only matter for where the number ends.
  for (int i = 5; i < 10; ++i) {
    if (Byte(p, i) < 0x80) return {p + i + 1, res};
  }
  return {nullptr, 0};
}

std::pair<const char*, uint64_t> VarintParseSlow64(const char* p, uint32_t first) {
  uint64_t res = first;
  for (int i = 1; i < 10; ++i) {
    const uint64_t byte = Byte(p, i);
    res += (byte - 1) << (7 * i);
    if (byte < 0x80) return {p + i + 1, res};
  }
  return {nullptr, 0};
}

std::pair<const char*, uint32_t> ReadTagFallback(const char* p, uint32_t res) {
  // Starts at the third byte because ReadTag has already folded in the first two.
  for (int i = 2; i < 5; ++i) {
    const uint32_t byte = static_cast<uint32_t>(Byte(p, i));
    res += (byte - 1) << (7 * i);
    if (byte < 0x80) return {p + i + 1, res};
  }
  return {nullptr, 0};
}

std::pair<const char*, int32_t> ReadSizeFallback(const char* p, uint32_t first) {
  uint32_t res = first;
  for (int i = 1; i < 4; ++i) {
    const uint32_t byte = static_cast<uint32_t>(Byte(p, i));
    res += (byte - 1) << (7 * i);
    if (byte < 0x80) return {p + i + 1, static_cast<int32_t>(res)};
  }
  const uint32_t fifth = static_cast<uint32_t>(Byte(p, 4));
  if (fifth >= 8) return {nullptr, 0};  // 2^31 or more
  res += (fifth - 1) << 28;
  // A fifth byte of 7 still allows values up to 2147483647, so the top 16 are refused here.
  if (res > static_cast<uint32_t>(kMaxLengthPrefix)) return {nullptr, 0};
  return {p + 5, static_cast<int32_t>(res)};
}

void AppendVarint(uint64_t value, std::string* s) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits, so 300 goes out as AC, then 02.
    s->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  s->push_back(static_cast<char>(value));
}

void WriteVarint(uint32_t number, uint64_t value, std::string* s) {
  AppendVarint(uint64_t{number} << 3, s);
  AppendVarint(value, s);
}

void WriteLengthDelimited(uint32_t number, std::string_view bytes, std::string* s) {
  AppendVarint((uint64_t{number} << 3) | 2, s);
  AppendVarint(bytes.size(), s);
  s->append(bytes);
}

}  // namespace internal
}  // namespace msg
