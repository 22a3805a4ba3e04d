// Process-unique 64-bit identifiers drawn cheaply per thread.
//
// Each thread draws batches of 4096 identifiers that share their high 52 bits; within a batch
// the low 12 bits walk all 4096 values with an odd step. A new batch takes a process-wide mutex
// once to mix the cycle counter with a shared seed. Identifiers of different threads differ with
// high probability, not with certainty. Thread-safe; allocation-free after the first batch.
#ifndef UTIL_RANDOM_GLOBAL_ID_H_
#define UTIL_RANDOM_GLOBAL_ID_H_

#include <cstdint>

namespace util {
namespace random {

uint64_t NewGlobalID();

}  // namespace random
}  // namespace util

#endif  // UTIL_RANDOM_GLOBAL_ID_H_
