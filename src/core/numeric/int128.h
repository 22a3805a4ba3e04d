// core::int128 and core::uint128: 128-bit integers (the compiler's built-in types).
#ifndef CORE_NUMERIC_INT128_H_
#define CORE_NUMERIC_INT128_H_

#include <cstdint>

namespace core {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

constexpr uint128 MakeUint128(uint64_t high, uint64_t low) {
  return (static_cast<uint128>(high) << 64) | low;
}
constexpr uint64_t Uint128High64(uint128 v) { return static_cast<uint64_t>(v >> 64); }
constexpr uint64_t Uint128Low64(uint128 v) { return static_cast<uint64_t>(v); }

}  // namespace core

#endif  // CORE_NUMERIC_INT128_H_
