// CRC32C (Castagnoli polynomial, reflected, with the usual initial and final inversion) of byte
// strings, and the algebra that lets callers combine CRCs without rereading data: extension over
// runs of zero bytes, removal of such runs, and concatenation of two adjacent pieces.
//
// Every function is thread-safe and reentrant; none allocates after the process-wide engine has
// been built on first use.
#ifndef CORE_CRC_CRC32C_H_
#define CORE_CRC_CRC32C_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core {

// A CRC32C value as the outside world sees it (inverted on the way into and out of the engine).
enum class crc32c_t : uint32_t {};

// The CRC32C of `data`.
crc32c_t ComputeCrc32c(std::string_view data);

// The CRC32C of the bytes whose CRC is `initial_crc`, followed by `data`.
crc32c_t ExtendCrc32c(crc32c_t initial_crc, std::string_view data);

// The CRC32C of the bytes whose CRC is `initial_crc`, followed by `length` zero bytes; costs
// a few multiplications per set bit of `length` and touches no memory.
crc32c_t ExtendCrc32cByZeroes(crc32c_t initial_crc, size_t length);

// Undoes ExtendCrc32cByZeroes: the CRC of the bytes before the last `length` zero bytes.
crc32c_t UnextendCrc32cByZeroes(crc32c_t initial_crc, size_t length);

// The CRC32C of A followed by B, from the CRC of A, the CRC of B and the length of B.
crc32c_t ConcatCrc32c(crc32c_t crc_a, crc32c_t crc_b, size_t length_b);

namespace crc_internal {
// The engine's Extend between the two inversions.
crc32c_t ExtendCrc32cInternal(crc32c_t initial_crc, std::string_view data);
}  // namespace crc_internal

}  // namespace core

#endif  // CORE_CRC_CRC32C_H_
