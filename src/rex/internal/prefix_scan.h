// Finding a literal prefix of two or more bytes in a text, for the program's prefix scan.
//
// Candidates are found by the prefix's front byte, its second byte and its back byte, compared at
// 32 positions a step with vector instructions; the other inner bytes are then compared one
// candidate at a time, so only whole occurrences are returned. Two builds of the same loop: SSE2
// (every x86-64 processor) and AVX2 (only where CpuHasAvx2()).
//
// Pure functions: no allocation, any thread. Reads stay within [text, text + size).
#ifndef REX_INTERNAL_PREFIX_SCAN_H_
#define REX_INTERNAL_PREFIX_SCAN_H_

#include <cstddef>

namespace rex {
namespace internal {

// The first position of prefix[0, n) in text[0, size), or null; n >= 2.
const char* FindPrefixSse2(const char* text, size_t size, const char* prefix, size_t n);
const char* FindPrefixAvx2(const char* text, size_t size, const char* prefix, size_t n);

// Whether the processor runs AVX2 instructions.
bool CpuHasAvx2();

}  // namespace internal
}  // namespace rex

#endif  // REX_INTERNAL_PREFIX_SCAN_H_
