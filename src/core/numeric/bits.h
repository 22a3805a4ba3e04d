// Bits: small bit utilities over unsigned integers. Pure functions: no allocation, no lock, safe in
// signal handlers and inside the allocator.
#ifndef CORE_NUMERIC_BITS_H_
#define CORE_NUMERIC_BITS_H_

#include <cstdint>

class Bits {
 public:
  // The ceiling of log2(n): 0 for 1, k for 2^k, floor(log2(n)) + 1 otherwise; -1 for 0.
  static constexpr int Log2Ceiling64(uint64_t n) {
    if (n == 0) return -1;
    const int floor = 63 - __builtin_clzll(n);
    return (n & (n - 1)) == 0 ? floor : floor + 1;
  }
};

#endif  // CORE_NUMERIC_BITS_H_
