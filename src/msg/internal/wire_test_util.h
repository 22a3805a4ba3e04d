// Test helpers that spell wire-format bytes for the parser and serializer tests.
#ifndef MSG_INTERNAL_WIRE_TEST_UTIL_H_
#define MSG_INTERNAL_WIRE_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>

#include "msg/internal/varint_parse.h"

namespace msg {
namespace internal {
namespace wire_testing {

// The bytes listed, as a string.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string Varint(uint64_t v) {
  std::string s;
  AppendVarint(v, &s);
  return s;
}

inline std::string Tag(uint32_t number, uint32_t type) {
  return Varint(uint64_t{number} << 3 | type);
}

inline std::string VarintField(uint32_t number, uint64_t v) { return Tag(number, 0) + Varint(v); }

inline std::string LenField(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}

// `payload` after its length.
inline std::string LengthPrefixed(const std::string& payload) {
  return Varint(payload.size()) + payload;
}

// The closed-enum validity function the tables' tests use: odd values are valid.
inline bool OddIsValid(int32_t v) { return (v & 1) != 0; }

}  // namespace wire_testing
}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_WIRE_TEST_UTIL_H_
