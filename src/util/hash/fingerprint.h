// 64-bit fingerprints of byte strings and of ordered sequences of fingerprints, used to key
// metric cells and stored data: every constant here is fixed for good.
//
// Pure functions: thread-safe, allocation-free.
#ifndef UTIL_HASH_FINGERPRINT_H_
#define UTIL_HASH_FINGERPRINT_H_

#include <cstdint>
#include <vector>

// The seed of both fingerprints, and the fingerprint of an empty sequence.
inline constexpr uint64_t kFingerprintSeed = 0x2b992ddfa23249d6ULL;

// The seeded 64-bit string hash of `len` bytes at `s`.
uint64_t FingerprintWord(const char* s, int len);

// Folds the values in order (rotate the accumulator left by one, add the value); a count of zero
// or below gives the seed. The result depends on the order.
uint64_t OrderedFingerprint(const uint64_t* values, int count);
uint64_t OrderedFingerprint(const std::vector<uint64_t>& values);

#endif  // UTIL_HASH_FINGERPRINT_H_
