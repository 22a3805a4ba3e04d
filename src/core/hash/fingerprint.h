// Stable hashes of byte strings: the same value on every run and every machine of the same byte
// order, unlike core::Hash. Callers may store them; every constant and step of these functions is
// therefore fixed for good.
//
// All functions are pure: thread-safe, async-signal-safe, allocation-free, no failure path. Loads
// are unaligned little-endian.
#ifndef CORE_HASH_FINGERPRINT_H_
#define CORE_HASH_FINGERPRINT_H_

#include <cstddef>
#include <cstdint>

// A 32-bit seeded hash (lookup2 construction; whole 4-byte words are read as sums of signed
// bytes, the bytes of a partial tail word as unsigned).
uint32_t Hash32StringWithSeed(const char* s, size_t len, uint32_t seed);

// A 64-bit seeded hash of the same construction with 64-bit words (all bytes unsigned).
uint64_t Hash64StringWithSeed(const char* s, size_t len, uint64_t seed);

// The string fingerprint: Hash32StringWithSeed with seeds 0 (high half) and 102072 (low half);
// never 0 or 1.
uint64_t FingerprintInterleavedImplementation(const char* s, size_t len);

#endif  // CORE_HASH_FINGERPRINT_H_
