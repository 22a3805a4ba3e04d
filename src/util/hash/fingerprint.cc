/*
 * Both fingerprints start from one seed: strings go through the seeded 64-bit hash, sequences
 * through a rotate-and-add loop that the vector overload shares after narrowing its size to int.
 */
#include "util/hash/fingerprint.h"

#include <bit>

#include "core/hash/fingerprint.h"

uint64_t FingerprintWord(const char* s, int len) {
  return Hash64StringWithSeed(s, static_cast<size_t>(len), kFingerprintSeed);
}

uint64_t OrderedFingerprint(const uint64_t* values, int count) {
  uint64_t fp = kFingerprintSeed;
  for (int i = 0; i < count; ++i) fp = std::rotl(fp, 1) + values[i];
  return fp;
}

uint64_t OrderedFingerprint(const std::vector<uint64_t>& values) {
  return OrderedFingerprint(values.data(), static_cast<int>(values.size()));
}
