// util_hash::CityHash64: a fast stable 64-bit hash of byte strings, fixed for good like the
// fingerprints (fingerprint.h). Pure: thread-safe, async-signal-safe, allocation-free.
#ifndef CORE_HASH_CITY_H_
#define CORE_HASH_CITY_H_

#include <cstddef>
#include <cstdint>

namespace util_hash {

uint64_t CityHash64(const char* s, size_t len);

}  // namespace util_hash

#endif  // CORE_HASH_CITY_H_
